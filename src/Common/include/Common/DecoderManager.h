#pragma once

// The decoder plug-in manager. Decoder plug-ins lie in a folder tree
//     <root>/<group>/<decoder>/Decode.xml  and  <ComponentType>.so (or <ComponentType>_Debug.so)
// For a codec the manager scans the groups in byte order; the first group that has a decoder
// folder serving the codec decides, and within it the highest ComponentVersion (text order; on
// equal versions the folder listed later) wins. A chosen component stays listed, and its
// library loaded, for the life of the process.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Mutex.h"
#include "Common/IDecoder.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

// Result codes of the plug-in manager and the decoder graph.
enum DecoderResult : int {
    DECODER_OK = 0,
    DECODER_FAIL = -1,
    DECODER_INVALID_CHANNEL = -3,
    DECODER_NEED_WINDOW = -4,
    DECODER_NO_CHANNEL = -5,
    DECODER_BUSY = -7,
    DECODER_NO_COMPONENT = -8,
    DECODER_NO_MEMORY = -9,
    DECODER_LOAD_FAILED = -12,
    DECODER_NO_ENTRY = -13,
    DECODER_REFUSED = -14,
};

class DecoderComponent {
public:
    DecoderComponent();
    ~DecoderComponent();
    DecoderComponent(const DecoderComponent&) = delete;
    DecoderComponent& operator=(const DecoderComponent&) = delete;

    // Reads folder + fileName. False when unreadable, not well formed or without Decoder,
    // VersionInfo or any Support element (the last three are logged).
    bool readDescriptor(const std::string& folder, const std::string& fileName);
    bool hasCodec(int codec);
    // 0 with a new decoder that the caller owns; -12 library not loadable, -13 no
    // getDecoderObj, -14 the plug-in refused.
    int createDecoder(IDecoder** decoder);

    const std::string& name() const { return name_; }
    const std::string& componentType() const { return componentType_; }
    const std::string& componentVersion() const { return componentVersion_; }
    const std::string& dllVersion() const { return dllVersion_; }
    const std::string& publishTime() const { return publishTime_; }
    // The decoder folder, ending with '/'.
    const std::string& folder() const { return folder_; }
    std::vector<int> codecs();
    bool loaded();
    // Has a loaded plug-in end the threads it keeps for its next decoders (ZR_DECODER_RELEASE_NAME,
    // when it exports it).
    void releaseThreads();
    // The decoder root (resolved); a library file that resolves outside it is not loaded.
    void setRoot(const std::string& resolvedRoot) { root_ = resolvedRoot; }

private:
    void* openInside(const std::string& path, std::string& why);

    std::string name_;
    std::string componentType_;
    std::string componentVersion_;
    std::string dllVersion_;
    std::string folder_;
    std::string publishTime_;
    std::string root_;
    std::vector<int> codecs_;
    Base::Mutex codecLock_;
    std::mutex loadLock_;  // one load of the library, however many graphs ask at once
    void* module_ = nullptr;
    GetDecoderObjFunc entry_ = nullptr;
};

class DecoderManager {
public:
    // The process's manager (one per library that decodes); never destroyed, so that the
    // listed components and their libraries stay until the process ends.
    static DecoderManager* instance();

    explicit DecoderManager(const std::string& root = std::string());
    ~DecoderManager();
    DecoderManager(const DecoderManager&) = delete;
    DecoderManager& operator=(const DecoderManager&) = delete;

    void setRoot(const std::string& root);
    std::string root();

    // 0 and the component serving the codec, or -8 when none is found.
    int getDecoder(int codec, DecoderComponent** component);
    // A graph lets go of its component: passes through the scan lock and keeps nothing.
    void releaseComponent(DecoderComponent* component);
    // The components chosen so far, in the order chosen.
    std::vector<DecoderComponent*> loadedComponents();
    // Finds the plug-in of the codec, loads it and sets one of its decoders up once (the codec's
    // own tables), as a graph's first decoder would, so that graphs set up later find it loaded.
    // 0, or the lookup's or the decoder's code (-8 when no plug-in has the codec).
    int loadAhead(int codec);
    // Has every loaded plug-in end the threads it keeps between decoders (the host shuts
    // decoding down; threads busy with a decoder go on).
    void releasePluginThreads();

private:
    DecoderComponent* scanGroup(const std::string& groupFolder, int codec);

    std::vector<DecoderComponent*> loaded_;
    Base::Mutex listLock_;
    Base::Mutex scanLock_;
    std::mutex rootLock_;
    std::string root_;
};

// Folder entries of `folder` that are folders, without "." and "..", in byte order.
std::vector<std::string> listSubfolders(const std::string& folder, bool* opened = nullptr);

// A single folder or file name that cannot leave the folder it is joined to: not empty, not
// "." or "..", no '/', no NUL.
bool isPlainName(const std::string& name);

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
