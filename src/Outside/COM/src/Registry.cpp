/*
 * Keeps a registry of classes, program names and type libraries as JSON files, one per entry, in
 * clsid, progid and typelib subfolders of the folder that registryFolder() picks from the
 * environment. Registration builds a JSON object and hands it to writeAtomically; lookups go
 * through readJson, check the fields they need and only then fill the caller's output. The public
 * registration and lookup functions run their Impl counterparts inside guarded(), so an exception
 * turns into an HRESULT. Nothing is cached: the folder is worked out and the files are read anew
 * on each call, which makes the files the only shared state.
 */
#include "COM/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/json.h>

namespace Ostrel {
namespace COM {

namespace fs = std::filesystem;

namespace {

// Registry files are small; anything larger is not ours and is not read.
constexpr std::uintmax_t kMaxFileSize = 4u << 20;

// The name becomes part of a file name, so a slash is refused, and so is a leading dot, which
// rules out "..". The limit of 200 leaves room for what is added later: with ".json" and the dot
// and suffix of the temporary file it comes to at most 213 characters, below the usual limit of
// 255.
bool validProgId(const std::string& progId) {
    if (progId.empty() || progId.size() > 200 || progId[0] == '.') return false;
    for (char c : progId) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// An empty folder (no registry) makes every path empty, and an empty path is neither read
// nor written.
fs::path under(const char* kind, const std::string& name) {
    std::string folder = registryFolder();
    if (folder.empty()) return fs::path();
    return fs::path(folder) / kind / name;
}

// guidToString writes upper-case digits, so one GUID leads to one file name even where file names
// are case-sensitive. The braces are part of the name.
fs::path classFile(const CLSID& clsid) { return under("clsid", guidToString(clsid) + ".json"); }
fs::path progIdFile(const std::string& progId) { return under("progid", progId + ".json"); }
fs::path typeLibFile(const GUID& guid) { return under("typelib", guidToString(guid) + ".json"); }

std::string toText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

// Writes the file whole under a temporary name beside it, then renames it into place.
bool writeAtomically(const fs::path& file, const std::string& text) {
    if (file.empty()) return false;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return false;
    // The temporary file has to be in the same folder, because rename replaces a file in one step
    // only within one filesystem. Its random ending comes after ".json", so no lookup ever asks
    // for that name.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    // mkstemp puts the chosen name over the six X characters, so it needs a writable,
    // zero-terminated copy.
    std::unique_ptr<char[]> name(new char[pattern.size() + 1]);
    std::copy(pattern.begin(), pattern.end(), name.get());
    name[pattern.size()] = 0;
    int fd = mkstemp(name.get());
    if (fd < 0) return false;
    // mkstemp creates the file readable by its owner only; this lets other users read the entry as
    // well.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        // write may take fewer bytes than offered, so the loop goes on from done. An interrupted
        // call is repeated, and a result of zero counts as failure so that the loop cannot spin
        // forever.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name pointing at an empty or partial file.
    if (ok) ok = fsync(fd) == 0;
    // Some filesystems report a failed write only on close, so its result decides too. The
    // descriptor is closed even after an earlier failure.
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(name.get(), file.c_str()) == 0;
    // After a failure only the temporary file goes; an entry that was already under the final name
    // stays as it was.
    if (!ok) ::unlink(name.get());
    return ok;
}

// A missing, oversized, malformed or non-object file gives false alike, and callers treat them all
// as "not registered". The root must be an object because callers go on to index it by key, which
// jsoncpp does not allow on an array or a plain value.
bool readJson(const fs::path& file, Json::Value& value) {
    std::error_code ec;
    // Also turns away folders and pipes before the open; opening a pipe could block. An empty path
    // ends here too.
    if (!fs::is_regular_file(file, ec)) return false;
    std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxFileSize) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::string errors;
    return Json::parseFromStream(builder, in, &value, &errors) && value.isObject();
}

// A file that is already gone counts as removed, since fs::remove reports no error for it. Only a
// real failure, such as missing permission, or an empty path gives false.
bool removeFile(const fs::path& file) {
    if (file.empty()) return false;
    std::error_code ec;
    fs::remove(file, ec);
    return !ec;
}

// Indexing a const value with an absent key yields null rather than adding the key, so an absent
// key and a value of the wrong type both give false. guid changes only on success.
bool readGuid(const Json::Value& value, const char* key, GUID& guid) {
    const Json::Value& v = value[key];
    return v.isString() && guidFromString(v.asString(), guid);
}

bool readString(const Json::Value& value, const char* key, std::string& out) {
    const Json::Value& v = value[key];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

// These words are stored in the files and must stay in step with kindFromName, which reads them
// back.
const char* kindName(MemberKind kind) {
    switch (kind) {
    case MemberKind::PropertyGet: return "propget";
    case MemberKind::PropertyPut: return "propput";
    default: return "method";
    }
}

// The match is exact, case included; an unknown word leaves kind untouched.
bool kindFromName(const std::string& name, MemberKind& kind) {
    if (name == "method") kind = MemberKind::Method;
    else if (name == "propget") kind = MemberKind::PropertyGet;
    else if (name == "propput") kind = MemberKind::PropertyPut;
    else return false;
    return true;
}

// Types are stored by their vartypeName. Each one has to be in that table, because the "unknown"
// given for others is refused by interfaceFromJson.
Json::Value interfaceToJson(const InterfaceDesc& desc) {
    Json::Value out(Json::objectValue);
    out["kind"] = "dispatch";
    out["name"] = desc.name;
    out["guid"] = guidToString(desc.guid);
    out["flags"] = TYPEFLAG_FDISPATCHABLE;
    Json::Value members(Json::arrayValue);
    for (const MemberDesc& m : desc.members) {
        Json::Value member(Json::objectValue);
        member["dispid"] = m.dispid;
        member["name"] = m.name;
        member["kind"] = kindName(m.kind);
        member["returns"] = vartypeName(m.returns);
        Json::Value params(Json::arrayValue);
        for (const ParamDesc& p : m.params) {
            Json::Value param(Json::objectValue);
            param["name"] = p.name;
            param["type"] = vartypeName(p.vt);
            params.append(param);
        }
        member["params"] = params;
        members.append(member);
    }
    out["members"] = members;
    return out;
}

// Members are appended, so desc must arrive with an empty list. On failure it may be left half
// filled, which is why loadTypeLibImpl reads into a local description. The stored flags are not
// read back.
bool interfaceFromJson(const Json::Value& value, InterfaceDesc& desc) {
    if (!value.isObject() || value["kind"] != "dispatch") return false;
    if (!readString(value, "name", desc.name) || !readGuid(value, "guid", desc.guid)) return false;
    const Json::Value& members = value["members"];
    if (!members.isArray()) return false;
    for (const Json::Value& m : members) {
        MemberDesc member;
        std::string kind, returns;
        // Each value's type is tested before it is converted, since asInt throws on a value it
        // cannot convert. isInt also makes sure that the number fits an int.
        if (!m.isObject() || !m["dispid"].isInt() || !readString(m, "name", member.name) ||
            !readString(m, "kind", kind) || !kindFromName(kind, member.kind) || !readString(m, "returns", returns) ||
            !vartypeFromName(returns, member.returns) || !m["params"].isArray())
            return false;
        member.dispid = m["dispid"].asInt();
        for (const Json::Value& p : m["params"]) {
            ParamDesc param;
            std::string type;
            if (!p.isObject() || !readString(p, "name", param.name) || !readString(p, "type", type) ||
                !vartypeFromName(type, param.vt))
                return false;
            member.params.push_back(param);
        }
        desc.members.push_back(member);
    }
    return true;
}

// Nothing thrown inside (memory, the JSON library) leaves the runtime: it becomes fallback.
template <class Body>
HRESULT guarded(HRESULT fallback, Body body) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// Used both to store a version and to compare it on removal, so the two texts agree. Numbers are
// not padded: major 1 and minor 10 give "1.10".
std::string versionText(uint16_t major, uint16_t minor) { return std::to_string(major) + "." + std::to_string(minor); }

}  // namespace

// The first usable source wins: the explicit variable, XDG_DATA_HOME, HOME, then the password
// database. With only HOME=/home/u set, the result is /home/u/.local/share/norix/com-registry. An
// empty result means that there is no registry.
std::string registryFolder() {
    const char* explicitFolder = std::getenv("NORIX_COM_REGISTRY");
    // Taken exactly as given, without the test for an absolute path that the other sources have to
    // pass.
    if (explicitFolder && *explicitFolder) return explicitFolder;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return std::string(data) + "/norix/com-registry";
    // Never a shared folder such as /tmp: whoever can write the registry chooses the
    // libraries that creation loads. Without a home folder there is no registry.
    const char* home = std::getenv("HOME");
    std::string base = home && *home == '/' ? home : "";
    if (base.empty()) {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        // getpwuid_r returns 0 even when the user has no entry, hence the test of found. The
        // strings of the entry lie in buffer, so pw_dir is copied into base before buffer goes out
        // of scope.
        if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            base = found->pw_dir;
    }
    return base.empty() ? std::string() : base + "/.local/share/norix/com-registry";
}

// The file name holds the GUID but not the version, so registering another version of the same
// library replaces the earlier one.
static HRESULT registerTypeLibImpl(const TypeLibDesc& desc, const std::string& libraryPath) {
    Json::Value root(Json::objectValue);
    root["guid"] = guidToString(desc.guid);
    root["name"] = desc.name;
    root["version"] = versionText(desc.major, desc.minor);
    root["lcid"] = desc.lcid;
    root["library"] = libraryPath;
    // The order is fixed: dispatch interface, event interface, coclass. loadTypeLibImpl finds them
    // by position.
    Json::Value types(Json::arrayValue);
    types.append(interfaceToJson(desc.dispatch));
    types.append(interfaceToJson(desc.events));
    Json::Value coclass(Json::objectValue);
    coclass["kind"] = "coclass";
    coclass["name"] = desc.coclass.name;
    coclass["guid"] = guidToString(desc.coclass.guid);
    coclass["flags"] = TYPEFLAG_FCANCREATE;
    coclass["default"] = guidToString(desc.dispatch.guid);
    coclass["source"] = guidToString(desc.events.guid);
    types.append(coclass);
    root["types"] = types;
    return writeAtomically(typeLibFile(desc.guid), toText(root)) ? S_OK : TYPE_E_REGISTRYACCESS;
}

static HRESULT unregisterTypeLibImpl(const GUID& guid, uint16_t major, uint16_t minor) {
    Json::Value root;
    fs::path file = typeLibFile(guid);
    // Only the stored version can be removed: asking for 1.0 while 1.1 is stored gives
    // TYPE_E_LIBNOTREGISTERED and keeps the file.
    if (!readJson(file, root) || root["version"] != versionText(major, minor)) return TYPE_E_LIBNOTREGISTERED;
    return removeFile(file) ? S_OK : TYPE_E_REGISTRYACCESS;
}

static HRESULT loadTypeLibImpl(const GUID& guid, TypeLibDesc& out, std::string* libraryPath) {
    Json::Value root;
    if (!readJson(typeLibFile(guid), root)) return TYPE_E_LIBNOTREGISTERED;
    TypeLibDesc desc;
    std::string version, library;
    const Json::Value& types = root["types"];
    // The GUID inside must match the one asked for, so a file copied or renamed to another GUID is
    // not accepted.
    if (!readGuid(root, "guid", desc.guid) || desc.guid != guid || !readString(root, "name", desc.name) ||
        !readString(root, "version", version) || !root["lcid"].isUInt() || !readString(root, "library", library) ||
        !types.isArray() || types.size() != 3)
        return TYPE_E_LIBNOTREGISTERED;
    unsigned major = 0, minor = 0;
    char rest = 0;
    // The trailing %c detects extra text: "1.2" fills two values and passes, "1.2x" fills three
    // and "1" only one, and both are refused. The limits keep the casts below from cutting off
    // bits.
    if (std::sscanf(version.c_str(), "%u.%u%c", &major, &minor, &rest) != 2 || major > 0xFFFF || minor > 0xFFFF)
        return TYPE_E_LIBNOTREGISTERED;
    desc.major = static_cast<uint16_t>(major);
    desc.minor = static_cast<uint16_t>(minor);
    desc.lcid = root["lcid"].asUInt();
    const Json::Value& coclass = types[2];
    if (!interfaceFromJson(types[0], desc.dispatch) || !interfaceFromJson(types[1], desc.events) ||
        !coclass.isObject() || coclass["kind"] != "coclass" || !readString(coclass, "name", desc.coclass.name) ||
        !readGuid(coclass, "guid", desc.coclass.guid))
        return TYPE_E_LIBNOTREGISTERED;
    // The outputs are set only once everything has been read, so a failed load leaves them as they
    // were. libraryPath may be null.
    out = desc;
    if (libraryPath) *libraryPath = library;
    return S_OK;
}

static HRESULT registerClassImpl(const ClassEntry& entry) {
    // A class without a program name is allowed. The library path must be absolute, as entryOf in
    // the runtime refuses any other.
    if ((!entry.progId.empty() && !validProgId(entry.progId)) || entry.library.empty() || entry.library[0] != '/')
        return E_INVALIDARG;
    Json::Value root(Json::objectValue);
    root["clsid"] = guidToString(entry.clsid);
    root["progid"] = entry.progId;
    root["name"] = entry.name;
    root["library"] = entry.library;
    root["threading"] = entry.threading;
    root["miscstatus"] = entry.miscStatus;
    // Without a type library both keys are left out, and findClassImpl accepts their absence.
    if (entry.typeLib != GUID_NULL) {
        root["typelib"] = guidToString(entry.typeLib);
        root["typelibversion"] = entry.typeLibVersion;
    }
    // The class is written before its program name, so a new name does not point to a class that
    // has yet to be stored. If the second write fails, the class file stays and the caller gets
    // the error.
    if (!writeAtomically(classFile(entry.clsid), toText(root))) return REGDB_E_WRITEREGDB;
    if (!entry.progId.empty()) {
        Json::Value prog(Json::objectValue);
        prog["progid"] = entry.progId;
        prog["clsid"] = guidToString(entry.clsid);
        if (!writeAtomically(progIdFile(entry.progId), toText(prog))) return REGDB_E_WRITEREGDB;
    }
    return S_OK;
}

static HRESULT unregisterClassImpl(const CLSID& clsid, const std::string& progId) {
    bool ok = removeFile(classFile(clsid));
    if (!progId.empty() && validProgId(progId)) {
        CLSID named;
        // The name is removed only while it still leads to this class, as another class may have
        // taken it over since. removeFile stands before ok so that it runs even when removing the
        // class file failed.
        if (SUCCEEDED(CLSIDFromProgID(progId, named)) && named == clsid) ok = removeFile(progIdFile(progId)) && ok;
    }
    return ok ? S_OK : REGDB_E_WRITEREGDB;
}

static HRESULT findClassImpl(const CLSID& clsid, ClassEntry& out) {
    Json::Value root;
    if (!readJson(classFile(clsid), root)) return REGDB_E_CLASSNOTREG;
    ClassEntry entry;
    // As with type libraries, the stored CLSID must agree with the file name. Empty strings pass
    // these tests; absent ones do not.
    if (!readGuid(root, "clsid", entry.clsid) || entry.clsid != clsid || !readString(root, "library", entry.library) ||
        !readString(root, "progid", entry.progId) || !readString(root, "name", entry.name) ||
        !readString(root, "threading", entry.threading) || !root["miscstatus"].isUInt())
        return REGDB_E_CLASSNOTREG;
    entry.miscStatus = root["miscstatus"].asUInt();
    if (root.isMember("typelib")) {
        // Once a type library is named, its version is required too; an entry with only the GUID
        // is refused.
        if (!readGuid(root, "typelib", entry.typeLib) || !readString(root, "typelibversion", entry.typeLibVersion))
            return REGDB_E_CLASSNOTREG;
    }
    out = entry;
    return S_OK;
}

// Tells only what the name stands for; whether that class is itself registered is left to
// findClass.
static HRESULT CLSIDFromProgIDImpl(const std::string& progId, CLSID& clsid) {
    if (!validProgId(progId)) return CO_E_CLASSSTRING;
    Json::Value root;
    CLSID found;
    if (!readJson(progIdFile(progId), root) || !readGuid(root, "clsid", found)) return CO_E_CLASSSTRING;
    clsid = found;
    return S_OK;
}

HRESULT registerTypeLib(const TypeLibDesc& desc, const std::string& libraryPath) {
    return guarded(TYPE_E_REGISTRYACCESS, [&] { return registerTypeLibImpl(desc, libraryPath); });
}

HRESULT unregisterTypeLib(const GUID& guid, uint16_t major, uint16_t minor) {
    return guarded(TYPE_E_REGISTRYACCESS, [&] { return unregisterTypeLibImpl(guid, major, minor); });
}

HRESULT loadTypeLib(const GUID& guid, TypeLibDesc& out, std::string* libraryPath) {
    return guarded(TYPE_E_LIBNOTREGISTERED, [&] { return loadTypeLibImpl(guid, out, libraryPath); });
}

HRESULT registerClass(const ClassEntry& entry) {
    return guarded(REGDB_E_WRITEREGDB, [&] { return registerClassImpl(entry); });
}

HRESULT unregisterClass(const CLSID& clsid, const std::string& progId) {
    return guarded(REGDB_E_WRITEREGDB, [&] { return unregisterClassImpl(clsid, progId); });
}

HRESULT findClass(const CLSID& clsid, ClassEntry& out) {
    return guarded(REGDB_E_CLASSNOTREG, [&] { return findClassImpl(clsid, out); });
}

HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid) {
    return guarded(CO_E_CLASSSTRING, [&] { return CLSIDFromProgIDImpl(progId, clsid); });
}

// The opening brace decides, which is unambiguous because validProgId allows no brace. A GUID
// written without braces is therefore looked up as a program name.
HRESULT CLSIDFromText(const std::string& text, CLSID& clsid) {
    if (!text.empty() && text[0] == '{') return guidFromString(text, clsid) ? S_OK : CO_E_CLASSSTRING;
    return CLSIDFromProgID(text, clsid);
}

}  // namespace COM
}  // namespace Ostrel
