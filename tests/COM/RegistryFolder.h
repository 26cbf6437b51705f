#pragma once

// A fresh registry folder for one test: made under the temporary folder, named by
// NORIX_COM_REGISTRY while the test runs, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>

class RegistryFolder {
public:
    RegistryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norix-com-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        m_root = made ? made : "";
        m_path = m_root + "/registry";
        setenv("NORIX_COM_REGISTRY", m_path.c_str(), 1);
    }
    ~RegistryFolder() {
        unsetenv("NORIX_COM_REGISTRY");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    const std::string& path() const { return m_path; }
    const std::string& root() const { return m_root; }
    // Points the registry at a path that cannot be made (below a regular file), so every
    // write fails, also for root.
    void makeUnwritable() {
        std::string file = m_root + "/not-a-folder";
        FILE* f = fopen(file.c_str(), "w");
        if (f) fclose(f);
        m_path = file + "/registry";
        setenv("NORIX_COM_REGISTRY", m_path.c_str(), 1);
    }
    size_t fileCount(const std::string& sub) const {
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(m_path + "/" + sub, ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

private:
    std::string m_root;
    std::string m_path;
};
