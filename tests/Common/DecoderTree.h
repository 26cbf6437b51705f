#pragma once

// Decoder folder trees for the tests, made at run time under the test's build folder: group and
// decoder folders with a Decode.xml each and a copy of a plug-in library.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

inline std::string descriptorXml(const std::string& componentType, const std::string& version,
                                 const std::vector<int>& codes, const std::string& name = "Test") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Decoder Name=\"" + name +
                      "\" ComponentType=\"" + componentType + "\">\n  <VersionInfo ComponentVersion=\"" +
                      version + "\" DLLVersion=\"1.0.0.0\" PublishTime=\"2026-01-02 03:04:05\">\n";
    for (int c : codes) xml += "    <Support CodeId=\"" + std::to_string(c) + "\"/>\n";
    xml += "  </VersionInfo>\n</Decoder>\n";
    return xml;
}

class DecoderTree {
public:
    explicit DecoderTree(const std::string& name) {
        static std::atomic<int> counter{0};
        root_ = fs::path(NORIX_TEST_WORK_DIR) / "trees" /
                (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~DecoderTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    DecoderTree(const DecoderTree&) = delete;
    DecoderTree& operator=(const DecoderTree&) = delete;

    const fs::path& root() const { return root_; }

    // A decoder folder with a Decode.xml; `plugin` (a built library) is copied in as
    // <componentType><suffix> unless empty. Returns the folder.
    fs::path add(const std::string& group, const std::string& folder,
                 const std::string& componentType, const std::string& version,
                 const std::vector<int>& codes, const std::string& plugin,
                 const std::string& suffix = ".so") {
        fs::path dir = root_ / group / folder;
        fs::create_directories(dir);
        writeFile(dir / "Decode.xml", descriptorXml(componentType, version, codes));
        if (!plugin.empty()) fs::copy_file(plugin, dir / (componentType + suffix));
        return dir;
    }

    // A decoder folder holding exactly the given descriptor text.
    fs::path addRaw(const std::string& group, const std::string& folder, const std::string& xml) {
        fs::path dir = root_ / group / folder;
        fs::create_directories(dir);
        writeFile(dir / "Decode.xml", xml);
        return dir;
    }

    static void writeFile(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    fs::path root_;
};

// The control block of a scripted test plug-in already loaded from `path`.
template <class Control>
Control* loadedControl(const fs::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    using Fn = Control* (*)();
    auto fn = reinterpret_cast<Fn>(::dlsym(handle, "testDecoderControl"));
    Control* control = fn ? fn() : nullptr;
    ::dlclose(handle);  // drops the reference NOLOAD added; the manager keeps its own
    return control;
}

}  // namespace testsupport
