/*
 * Finds decoder plug-ins on disk by codec id and makes decoder objects from them. A lookup first
 * searches the components already listed; failing that, it walks the root's group folders and
 * their component folders, reads each Decode.xml and lists the best match of the first group that
 * has one. Listing needs the descriptor alone: the shared library is opened by the first
 * createDecoder on the component. Listed components live until the manager is deleted, so pointers
 * given out stay valid until then. scanLock_ lets one disk scan run at a time and is taken before
 * listLock_, not while holding it.
 */
#include "Common/DecoderManager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Base/Log.h"
#include "Base/XmlStream.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

namespace {

const char* const kLogFile = "Src/Common/Decode";

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolves links and ".." parts, so that two paths can be compared as text. The result is empty
// when the path does not exist or cannot be resolved.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::string();
    return buffer;
}

}  // namespace

// Accepts a name that stays one path component when joined to a folder. The zero-byte test matters
// because c_str() would cut the name there, and the file opened would differ from the name
// checked.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The names a decoder download gives the folders it is still filling or about to remove.
static bool isDownloadScratchName(const std::string& name) {
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        // The name must be longer than the ending, so a folder called just ".part" does not count.
        // For "h264.part" the size is 9 and n is 5, so the comparison starts at position 4.
        return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
    };
    return endsWith(".part") || endsWith("_del");
}

// opened may be null; it lets a caller tell a folder that cannot be read from one without
// subfolders, as both give an empty list.
std::vector<std::string> listSubfolders(const std::string& folder, bool* opened) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (opened) *opened = dir != nullptr;
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!isPlainName(name)) continue;
        struct stat st;
        // stat follows links, so a link to a folder is listed too; scanGroup checks where such a
        // link leads.
        if (::stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order, and the order decides which group is searched first and which
    // of two equal versions wins. Bytes are compared, not numbers: "10" comes before "2".
    std::sort(names.begin(), names.end());  // char_traits order: bytes as unsigned values
    return names;
}

// What a decoder's descriptor says:
//   <Decoder Name=".." ComponentType="..">
//     <VersionInfo ComponentVersion=".." DLLVersion=".." PublishTime="..">
//       <Support CodeId=".."/> ...
// The root must be Decoder; its first VersionInfo child gives the versions and its Support
// children the codec ids, up to the GPU decoder's id (153): nothing after it is read.
class DescriptorReader : public Base::XmlStreamReader {
public:
    DescriptorReader() : XmlStreamReader("UTF-8") {}

    bool decoder = false, version = false;
    std::string name, componentType, componentVersion, dllVersion, publishTime;
    std::vector<int> codecs;

private:
    void onStart(size_t depth, const char* element, const char** attributes) override {
        if (depth == 1) {
            if (std::strcmp(element, "Decoder") != 0) return;
            decoder = true;
            name = text(attributes, "Name");
            componentType = text(attributes, "ComponentType");
        } else if (depth == 2 && decoder && !version && std::strcmp(element, "VersionInfo") == 0) {
            // version stays set, so a second VersionInfo is ignored, while inVersion_ falls again
            // at the closing tag. Support elements of any later depth-2 element are therefore not
            // collected.
            version = inVersion_ = true;
            componentVersion = text(attributes, "ComponentVersion");
            dllVersion = text(attributes, "DLLVersion");
            publishTime = text(attributes, "PublishTime");
        } else if (depth == 3 && inVersion_ && !supportDone_ && std::strcmp(element, "Support") == 0) {
            const int id = std::atoi(text(attributes, "CodeId").c_str());
            codecs.push_back(id);
            // The id 153 is itself kept. Support entries 1, 153, 2 in this order give the codecs 1
            // and 153.
            if (id == 153) supportDone_ = true;
        }
    }
    void onEnd(size_t depth, const char*) override {
        if (depth == 2) inVersion_ = false;
    }
    static std::string text(const char** attributes, const char* attributeName) {
        const char* value = attribute(attributes, attributeName);
        return value ? value : "";
    }

    bool inVersion_ = false;
    bool supportDone_ = false;
};

// Descriptors arrive with downloaded components: one of sane size is read with the streaming
// reader, which needs no stack per level of nesting and refuses texts nested too deeply.
static bool loadDescriptor(DescriptorReader& reader, const std::string& path) {
    const size_t kMaxDescriptor = 1u << 20;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string text;
    char chunk[4096];
    size_t got;
    // Reading stops soon after the limit is passed, so a huge file is not pulled into memory: text
    // grows to 1 MiB plus one 4096-byte chunk at most. A file of exactly 1 MiB is still accepted.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= kMaxDescriptor)
        text.append(chunk, got);
    std::fclose(file);
    if (text.size() > kMaxDescriptor) {
        Base::logerror("file:%s line:%d %s is too large\r\n", kLogFile, __LINE__, path.c_str());
        return false;
    }
    switch (reader.read(text.data(), text.size())) {
    case Base::XmlStreamReader::Done:
        return true;
    case Base::XmlStreamReader::TooDeep:
        Base::logerror("file:%s line:%d %s nests deeper than %zu elements\r\n", kLogFile, __LINE__, path.c_str(),
                       Base::kXmlMaxDepth);
        return false;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

DecoderComponent::DecoderComponent() = default;

// Closing the library can unmap the plug-in's code, so decoders made by this component must be
// deleted before it.
DecoderComponent::~DecoderComponent() {
    if (module_) ::dlclose(module_);
}

// folder must end in a slash, because file names are appended to it directly here and in
// createDecoder. On false some fields may already be filled, so the caller discards the object, as
// scanGroup does.
bool DecoderComponent::readDescriptor(const std::string& folder, const std::string& fileName) {
    folder_ = folder;
    DescriptorReader descriptor;
    try {
        if (!loadDescriptor(descriptor, folder + fileName)) return false;
    } catch (...) {
        return false;
    }
    if (!descriptor.decoder) {
        Base::logerror("file:%s line:%d ToElement(Decoder) Fail!\r\n", kLogFile, __LINE__);
        return false;
    }
    name_ = descriptor.name;
    componentType_ = descriptor.componentType;
    if (!descriptor.version) {
        Base::logerror("file:%s line:%d ToElement(VersionInfo) Fail!\r\n", kLogFile, __LINE__);
        return false;
    }
    componentVersion_ = descriptor.componentVersion;
    dllVersion_ = descriptor.dllVersion;
    publishTime_ = descriptor.publishTime;
    {
        Base::AutoLocker lock(codecLock_);
        codecs_.insert(codecs_.end(), descriptor.codecs.begin(), descriptor.codecs.end());
        // A component that lists no codec could not be found by any lookup, so it is refused here.
        if (codecs_.empty()) {
            Base::logerror("file:%s line:%d ToElement(Support) Fail!\r\n", kLogFile, __LINE__);
            return false;
        }
    }
    return true;
}

bool DecoderComponent::hasCodec(int codec) {
    Base::AutoLocker lock(codecLock_);
    return std::find(codecs_.begin(), codecs_.end(), codec) != codecs_.end();
}

std::vector<int> DecoderComponent::codecs() {
    Base::AutoLocker lock(codecLock_);
    // Returns a copy, so the caller can walk it without holding codecLock_.
    return codecs_;
}

bool DecoderComponent::loaded() {
    std::lock_guard<std::mutex> lock(loadLock_);
    // Tests the entry point, not the library: one that opened but lacks getDecoderObj does not
    // count as loaded.
    return entry_ != nullptr;
}

void DecoderComponent::releaseThreads() {
    ReleaseDecoderThreadsFunc release = nullptr;
    {
        std::lock_guard<std::mutex> lock(loadLock_);
        if (!module_) return;
        // Looked up under the lock but called after it is released, because the plug-in joins
        // threads in that call and createDecoder would have to wait meanwhile. The library stays
        // open until the destructor, so the pointer remains valid.
        release = reinterpret_cast<ReleaseDecoderThreadsFunc>(::dlsym(module_, ZR_DECODER_RELEASE_NAME));
    }
    if (!release) return;  // a plug-in that keeps no threads
    try {
        release();
    } catch (...) {
    }
}

// Adds its reason for failing to why, with "; " between reasons, so the caller can try several
// names and log all the reasons at once.
void* DecoderComponent::openInside(const std::string& path, std::string& why) {
    std::string real = realPath(path);
    if (real.empty()) {
        why += std::string(why.empty() ? "" : "; ") + path + ": no such file";
        return nullptr;
    }
    // The slash is part of the comparison. With root "/opt/dec" the first 9 characters must be
    // "/opt/dec/", so "/opt/dec2/a.so" is refused although it begins with the same 8 characters.
    // An empty root_ turns the test off.
    if (!root_.empty() && real.compare(0, root_.size() + 1, root_ + "/") != 0) {
        why += std::string(why.empty() ? "" : "; ") + path + " leads outside the decoder folder";
        return nullptr;
    }
    // Opens the resolved path, the one just checked. RTLD_NOW makes missing symbols fail here and
    // not in the middle of decoding; RTLD_LOCAL keeps the plug-ins' symbols apart, since they
    // export the same entry name.
    void* module = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* e = ::dlerror();
        why += std::string(why.empty() ? "" : "; ") + (e ? e : path.c_str());
    }
    return module;
}

// On DECODER_OK the caller owns the new decoder. Library and entry point are looked up once and
// then reused; a failed load leaves module_ null, so the next call tries again, for instance after
// the files have been replaced.
int DecoderComponent::createDecoder(IDecoder** decoder) {
    if (!decoder) return DECODER_REFUSED;
    *decoder = nullptr;
    GetDecoderObjFunc entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(loadLock_);
        if (!module_) {
            // The library name comes from a descriptor that may have been downloaded: it must be
            // one plain file name inside the decoder folder.
            if (!isPlainName(componentType_)) {
                Base::logerror("file:%s line:%d LoadLibraryEx Fail! error:%d (bad component type \"%s\" in %s)",
                               kLogFile, __LINE__, 0, componentType_.c_str(), folder_.c_str());
                return DECODER_LOAD_FAILED;
            }
            std::string first = folder_ + componentType_ + ".so";
            std::string second = folder_ + componentType_ + "_Debug.so";
            std::string why;
            module_ = openInside(first, why);
            // The debug build is a fallback: for the type "Foo", Foo.so is tried first and
            // Foo_Debug.so when that fails.
            if (!module_) module_ = openInside(second, why);
            if (!module_) {
                if (fileExists(folder_ + componentType_ + ".dll") ||
                    fileExists(folder_ + componentType_ + "_Debug.dll"))
                    why += "; the folder holds a Windows component, which cannot load here";
                Base::logerror("file:%s line:%d LoadLibraryEx Fail! error:%d (%s)", kLogFile,
                               __LINE__, -12, why.c_str());
                return DECODER_LOAD_FAILED;
            }
        }
        if (!entry_) {
            ::dlerror();
            // The dlerror call before this discards any older message, so the text read after a
            // failure belongs to this lookup.
            entry_ = reinterpret_cast<GetDecoderObjFunc>(::dlsym(module_, ZR_DECODER_ENTRY_NAME));
            if (!entry_) {
                const char* e = ::dlerror();
                Base::logerror("file:%s line:%d GetProcAddress Fail! error:%d (%s)", kLogFile,
                               __LINE__, -13, e ? e : "no getDecoderObj");
                return DECODER_NO_ENTRY;
            }
        }
        // Copied so that the plug-in's code runs without loadLock_; a slow constructor then does
        // not hold up other threads that use this component.
        entry = entry_;
    }
    bool made = false;
    try {
        made = entry(decoder);
    } catch (...) {
        made = false;
    }
    if (!made) {
        *decoder = nullptr;  // whatever a refusing plug-in wrote there is not ours
        return DECODER_REFUSED;
    }
    // A plug-in that reports success but leaves the pointer null is treated as refusing, so
    // DECODER_OK means a usable pointer.
    return *decoder ? DECODER_OK : DECODER_REFUSED;
}

// ---------------------------------------------------------------------------------------------

DecoderManager* DecoderManager::instance() {
    // Made on first use, which the language guarantees happens once even with several threads. The
    // object is not destroyed at exit, so the plug-in libraries are not closed under threads that
    // may still run.
    static DecoderManager* manager = new DecoderManager();
    return manager;
}

DecoderManager::DecoderManager(const std::string& root) : root_(root) {}

DecoderManager::~DecoderManager() {
    for (DecoderComponent* c : loaded_) delete c;
}

// Affects later scans; components already listed under the old root stay in use.
void DecoderManager::setRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(rootLock_);
    root_ = root;
}

std::string DecoderManager::root() {
    std::lock_guard<std::mutex> lock(rootLock_);
    return root_;
}

std::vector<DecoderComponent*> DecoderManager::loadedComponents() {
    Base::AutoLocker lock(listLock_);
    return loaded_;
}

void DecoderManager::releasePluginThreads() {
    // Works on a copy of the list, so listLock_ is not held while plug-ins join their threads and
    // lookups can go on.
    for (DecoderComponent* component : loadedComponents()) component->releaseThreads();
}

void DecoderManager::releaseComponent(DecoderComponent*) {
    Base::AutoLocker lock(scanLock_);
}

// Returns the matching component with the highest version in one group, or null; the caller owns
// it. getDecoder calls it with scanLock_ held. No library is opened here, so discarding a
// candidate costs just its descriptor.
DecoderComponent* DecoderManager::scanGroup(const std::string& groupFolder, int codec) {
    const std::string realRoot = realPath(root());
    DecoderComponent* kept = nullptr;
    for (const std::string& name : listSubfolders(groupFolder)) {
        // A decoder download unpacks into "<folder>.part" and renames it into place, and sets an
        // old folder aside as "<folder>_<guid>_del" before removing it. Taken by a scan at that
        // moment, such a folder would be kept for the life of the process and then vanish (or
        // hold only part of its files): the codec would never decode.
        if (isDownloadScratchName(name)) continue;
        std::string folder = groupFolder + "/" + name;
        // A folder reached through a link must still lie inside the decoder root.
        std::string real = realPath(folder);
        // An unresolvable root gives an empty realRoot, and then each folder is skipped.
        if (realRoot.empty() || real.compare(0, realRoot.size() + 1, realRoot + "/") != 0) continue;
        DecoderComponent* candidate = new (std::nothrow) DecoderComponent();
        if (!candidate) continue;
        // Gives the component the resolved root, which openInside compares the library's resolved
        // path with.
        candidate->setRoot(realRoot);
        if (!candidate->readDescriptor(folder + "/", "Decode.xml") || !candidate->hasCodec(codec)) {
            delete candidate;
            continue;
        }
        if (!kept) {
            kept = candidate;
        } else if (kept->componentVersion() <= candidate->componentVersion()) {
            delete kept;
            kept = candidate;
        } else {
            delete candidate;
        }
    }
    return kept;
}

// Makes and discards one decoder, so the library is already loaded when the first real stream
// needs it. The result tells whether a decoder could be made; whether init accepts empty data does
// not change it.
int DecoderManager::loadAhead(int codec) {
    DecoderComponent* component = nullptr;
    int rc = getDecoder(codec, &component);
    if (rc != DECODER_OK || !component) return rc != DECODER_OK ? rc : DECODER_NO_COMPONENT;
    IDecoder* decoder = nullptr;
    rc = component->createDecoder(&decoder);
    if (rc == DECODER_OK && decoder) {
        try {
            decoder->init(nullptr, 0, codec);
        } catch (...) {
        }
        // init may have started threads, so they are ended before the object goes.
        decoder->stop();
        delete decoder;
    }
    releaseComponent(component);
    return rc;
}

// A listed component wins over anything on disk, so a newer version installed later is not picked
// up for a codec already served. A failed lookup is not remembered: the next call scans again and
// can find a component added since.
int DecoderManager::getDecoder(int codec, DecoderComponent** component) {
    if (!component) return DECODER_NO_COMPONENT;
    *component = nullptr;
    {
        Base::AutoLocker lock(listLock_);
        for (DecoderComponent* c : loaded_) {
            if (c->hasCodec(codec)) {
                *component = c;
                return DECODER_OK;
            }
        }
    }
    Base::AutoLocker scan(scanLock_);
    {
        // Another lookup may have listed a component for the codec while this one waited for the
        // scan: that one is taken, so that the plug-in is not found and loaded a second time.
        Base::AutoLocker lock(listLock_);
        for (DecoderComponent* c : loaded_) {
            if (c->hasCodec(codec)) {
                *component = c;
                return DECODER_OK;
            }
        }
    }
    try {
        const std::string base = root();
        bool opened = false;
        std::vector<std::string> groups = listSubfolders(base, &opened);
        if (!opened) return DECODER_NO_COMPONENT;
        for (const std::string& group : groups) {
            // The search ends at the first group with a match; versions are compared within a
            // group, not between groups.
            DecoderComponent* found = scanGroup(base + "/" + group, codec);
            if (!found) continue;
            Base::AutoLocker lock(listLock_);
            // Ownership passes to the list here, and the destructor deletes the component.
            loaded_.push_back(found);
            *component = found;
            return DECODER_OK;
        }
    } catch (const std::exception&) {
        // out of memory while listing: no component
    }
    return DECODER_NO_COMPONENT;
}

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
