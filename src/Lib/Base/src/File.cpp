/*
 * Wraps stdio streams, path queries and directory walks over POSIX calls. A File owns at most one
 * stream: open closes the previous one first, and reads, writes and seeks fail until an open has
 * succeeded. The static helpers work on paths or a caller's descriptor and touch no File object.
 * FileBrowser walks one open directory, its list collects and sorts a whole walk, and FileFind
 * filters that list by pattern.
 */
#include <dlfcn.h>
#include "Base/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Ostrel {
namespace Base {

// File -------------------------------------------------------------------------------------

File::File() = default;

File::~File() { close(); }

bool File::open(const char* path, unsigned mode) {
    close();
    if (!path || !*path) return false;
    // Without a write flag the file is opened for reading only, even when ModeCreate is set, so a
    // missing file fails.
    if (!(mode & (ModeWrite | ModeReadWrite))) {
        m_file = std::fopen(path, "rb");
        return m_file != nullptr;
    }
    // Files this library creates are rw-r--r-- (before the umask).
    int flags = O_CLOEXEC;
    // fdopen neither creates nor truncates: the open flags decide that, and this text only has to
    // agree with the descriptor's access. ModeWrite wins when both write flags are set.
    const char* how;
    if (mode & ModeWrite) {
        flags |= O_WRONLY | O_CREAT | ((mode & ModeAppend) ? O_APPEND : O_TRUNC);
        how = (mode & ModeAppend) ? "ab" : "wb";
    } else if (mode & ModeCreate) {
        flags |= O_RDWR | O_CREAT | ((mode & ModeNoTruncate) ? 0 : O_TRUNC);
        how = "r+b";
    } else {
        flags |= O_RDWR;
        how = "r+b";
    }
    const int fd = ::open(path, flags, 0644);
    if (fd < 0) return false;
    m_file = ::fdopen(fd, how);
    // The stream owns the descriptor only once fdopen has succeeded; until then it must be closed
    // here or it leaks.
    if (!m_file) ::close(fd);
    return m_file != nullptr;
}

long File::write(const void* data, unsigned length) {
    if (!m_file || (!data && length)) return -1;
    const size_t n = std::fwrite(data, 1, length, m_file);
    // An error after some items still reports them: 300 of 1000 bytes gives 300, and -1 means
    // none. Clearing the flag keeps this error from being counted against the next call.
    if (n < length && std::ferror(m_file)) {
        std::clearerr(m_file);
        return n ? long(n) : -1;
    }
    return long(n);
}

long File::read(void* data, unsigned length) {
    if (!m_file || (!data && length)) return -1;
    const size_t n = std::fread(data, 1, length, m_file);
    // End of file is no error: the bytes that were left are returned, then 0.
    if (n < length && std::ferror(m_file)) {
        std::clearerr(m_file);
        return n ? long(n) : -1;
    }
    return long(n);
}

// On a stream open for both directions, C requires a seek (or a flush after writing) between a
// write and a following read.
bool File::seek(int64_t offset, int origin) {
    if (!m_file) return false;
    const int whence = origin == SeekCurrent ? SEEK_CUR : origin == SeekEnd ? SEEK_END : SEEK_SET;
    return ::fseeko(m_file, off_t(offset), whence) == 0;
}

int64_t File::tell() const { return m_file ? int64_t(::ftello(m_file)) : -1; }

int64_t File::size() const {
    if (!m_file) return -1;
    // fstat sees only what has reached the descriptor; without the flush, 10 bytes just written to
    // a new file could count as 0.
    std::fflush(m_file);
    struct stat st;
    if (::fstat(::fileno(m_file), &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool File::flush() { return m_file && std::fflush(m_file) == 0; }

void File::close() {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

bool File::access(const char* path, int mode) {
    if (!path || !*path) return false;
    int how = F_OK;
    if (mode & AccessWrite) how |= W_OK;
    if (mode & AccessRead) how |= R_OK;
    return ::access(path, how) == 0;
}

bool File::exists(const char* path) { return access(path, AccessExists); }

bool File::isDirectory(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool File::readAt(int fd, uint64_t offset, void* buffer, size_t length) {
    auto* p = static_cast<char*>(buffer);
    // pread may deliver less than asked: if 60 of 100 bytes at offset 50 arrive, the next round
    // asks for 40 at 110. End of file before the full length gives false, with the buffer partly
    // filled. The descriptor's own position does not move.
    while (length > 0) {
        const ssize_t n = ::pread(fd, p, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

int64_t File::fileSize(const char* path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool File::remove(const char* path) { return path && *path && ::remove(path) == 0; }

bool File::rename(const char* from, const char* to) {
    return from && to && *from && *to && ::rename(from, to) == 0;
}

bool File::makeDirectory(const char* path) {
    if (!path || !*path) return false;
    try {
        std::error_code ec;
        fs::create_directories(fs::path(path), ec);
    } catch (...) {
    }
    // The outcome is judged by what is on disk, so a directory that already existed counts as
    // success.
    return isDirectory(path);
}

bool File::removeDirectory(const char* path) {
    if (!path || !*path) return false;
    try {
        std::error_code ec;
        const fs::path p(path);
        if (!fs::is_directory(fs::symlink_status(p, ec))) return false;  // never follow a link
        fs::remove_all(p, ec);
        // Success means the path is gone; a removal that stopped halfway gives false.
        return !fs::exists(fs::symlink_status(p, ec));
    } catch (...) {
        return false;
    }
}

std::string File::executableFolder() {
    try {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::string();
        return exe.parent_path().string();
    } catch (...) {
        return std::string();
    }
}

std::string File::moduleFolder(const void* addressInModule) {
    try {
        Dl_info info;
        if (addressInModule == nullptr || ::dladdr(addressInModule, &info) == 0 || !info.dli_fname)
            return ".";
        std::error_code ec;
        fs::path path = fs::canonical(info.dli_fname, ec);
        // When the path cannot be resolved, the loader's own name for the module is used; a bare
        // file name has no parent and ends as ".".
        if (ec) path = info.dli_fname;
        const std::string folder = path.parent_path().string();
        return folder.empty() ? "." : folder;
    } catch (...) {
        return ".";
    }
}

int File::getExcutableFileFullPath(char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    buffer[0] = 0;
    const std::string folder = executableFolder();
    // The extra 1 is the terminator: a folder of 10 characters needs a size of 11. On failure the
    // buffer holds an empty text.
    if (folder.empty() || folder.size() + 1 > size_t(size)) return -1;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return int(folder.size());
}

bool File::isSafeName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; as a plain C string the set would end before
    // it.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool File::isSafeRelativePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
    size_t pos = 0;
    // Each part between slashes is checked alone, so "a/../b" fails at its second part while
    // "a..b" passes. Empty parts, as in "a//b" or "a/", are accepted.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(pos, next - pos);
        if (part == "." || part == ".." || part.size() > 255) return false;
        pos = next + 1;
    }
    return true;
}

// An empty result means the name was refused.
std::string File::joinSafe(const std::string& folder, const std::string& name) {
    if (!isSafeName(name)) return std::string();
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// FileBrowser ------------------------------------------------------------------------------

struct FileBrowser::Impl {
    DIR* dir = nullptr;
    std::string folder;
};

FileBrowser::FileBrowser() : m_impl(new Impl) {}

FileBrowser::~FileBrowser() {
    close();
    delete m_impl;
}

bool FileBrowser::open(const char* folder) {
    close();
    if (!folder || !*folder) return false;
    m_impl->dir = ::opendir(folder);
    if (!m_impl->dir) return false;
    m_impl->folder = folder;
    return true;
}

bool FileBrowser::next(Dirent& entry) {
    if (!m_impl->dir) return false;
    while (struct dirent* d = ::readdir(m_impl->dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        Dirent out;
        out.name = d->d_name;
        struct stat st;
        const std::string full = m_impl->folder + "/" + out.name;
        // stat follows links, so a link to a directory is listed as one. When it fails, as for a
        // dangling link, the entry is still returned with its default kind and size.
        if (::stat(full.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                out.kind = KindDirectory;
            else if (S_ISREG(st.st_mode)) {
                out.kind = KindFile;
                out.size = uint64_t(st.st_size);
            }
        }
        entry = out;
        return true;
    }
    return false;
}

void FileBrowser::close() {
    if (m_impl->dir) {
        ::closedir(m_impl->dir);
        m_impl->dir = nullptr;
    }
}

std::vector<FileBrowser::Dirent> FileBrowser::list(const char* folder) {
    std::vector<Dirent> out;
    FileBrowser browser;
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (!browser.open(folder)) return out;
    Dirent d;
    while (browser.next(d)) out.push_back(d);
    // readdir promises no order; sorting makes results repeatable.
    std::sort(out.begin(), out.end(), [](const Dirent& a, const Dirent& b) { return a.name < b.name; });
    return out;
}

// FileFind ---------------------------------------------------------------------------------

bool FileFind::findFile(const char* path) {
    struct stat st;
    return path && *path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> FileFind::find(const char* folder, const char* pattern) {
    std::vector<std::string> out;
    if (!pattern) return out;
    // Names of every kind are matched, directories included. FNM_PERIOD makes a leading dot match
    // only a literal dot, so "*.txt" skips ".a.txt".
    for (const auto& d : FileBrowser::list(folder))
        if (::fnmatch(pattern, d.name.c_str(), FNM_PERIOD) == 0) out.push_back(d.name);
    return out;
}

}  // namespace Base
}  // namespace Ostrel
