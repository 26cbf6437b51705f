#pragma once

// Files, folder listing and file search. Paths use '/'; texts are UTF-8.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API File {
public:
    // open modes (bits)
    enum Mode : unsigned {
        ModeRead = 0x0000,       // read an existing file
        ModeWrite = 0x0001,      // write: create, or truncate an existing file
        ModeReadWrite = 0x0002,  // read and write an existing file (with ModeCreate: create it)
        ModeAppend = 0x0004,     // with ModeWrite: create or append, never truncate
        ModeCreate = 0x1000,     // with ModeReadWrite: create when missing, truncate when present
        ModeNoTruncate = 0x2000, // with ModeCreate: keep the content of an existing file
    };
    // Files are created rw-r--r-- (0644 before the umask).
    // access modes
    enum Access { AccessExists = 0, AccessWrite = 2, AccessRead = 4, AccessReadWrite = 6 };
    enum Origin { SeekBegin = 0, SeekCurrent = 1, SeekEnd = 2 };

    File();
    ~File();  // closes a file still open
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // False when the file cannot be opened (an open file is closed first).
    bool open(const char* path, unsigned mode);
    bool isOpen() const { return m_file != nullptr; }
    // Bytes written at the current position, -1 on failure.
    long write(const void* data, unsigned length);
    // Bytes read, 0 at the end, -1 on failure.
    long read(void* data, unsigned length);
    bool seek(int64_t offset, int origin = SeekBegin);
    int64_t tell() const;
    int64_t size() const;
    bool flush();
    void close();

    static bool access(const char* path, int mode);
    static bool exists(const char* path);
    static bool isDirectory(const char* path);
    static int64_t fileSize(const char* path);  // -1 when missing
    // Reads exactly `length` bytes at `offset` of the open descriptor (short reads and EINTR
    // are retried); false on an error or when the file ends first.
    static bool readAt(int fd, uint64_t offset, void* buffer, size_t length);
    static bool remove(const char* path);       // a file or an empty folder
    static bool rename(const char* from, const char* to);
    // Creates the folder and its missing parents; true when it exists afterwards.
    static bool makeDirectory(const char* path);
    // Removes a folder with everything in it; true when it is gone afterwards.
    static bool removeDirectory(const char* path);
    // Writes the folder of the running program (no trailing '/'); its length, or -1 when
    // the buffer is too small or the folder is unknown.
    static int getExcutableFileFullPath(char* buffer, int size);
    static std::string executableFolder();
    // The folder (no trailing '/') of the shared library or program that holds the given
    // address, e.g. the address of one of its own functions; "." when it cannot be found.
    static std::string moduleFolder(const void* addressInModule);

    // A name that came from outside (a peer, an archive, a reply) used as ONE path part:
    // not empty, not "." or "..", no '/', '\\' or NUL, at most 255 bytes.
    static bool isSafeName(const std::string& name);
    // A relative path from outside (for example an archive entry): not absolute, no '\\',
    // NUL, "." or ".." parts; empty parts ("a//b") and a trailing '/' are allowed.
    static bool isSafeRelativePath(const std::string& path);
    // folder + '/' + name, only when name is a safe name; empty otherwise.
    static std::string joinSafe(const std::string& folder, const std::string& name);

private:
    FILE* m_file = nullptr;
};

class BASE_API FileBrowser {
public:
    enum Kind { KindOther = 0, KindFile = 1, KindDirectory = 2 };
    // One entry of a folder; "." and ".." are never listed. Symbolic links are reported by
    // what they point to; a dangling one as KindOther.
    struct Dirent {
        std::string name;
        int kind = KindOther;
        uint64_t size = 0;
    };

    FileBrowser();
    ~FileBrowser();
    FileBrowser(const FileBrowser&) = delete;
    FileBrowser& operator=(const FileBrowser&) = delete;

    bool open(const char* folder);
    // The next entry; false at the end.
    bool next(Dirent& entry);
    void close();

    // Every entry of a folder, sorted by name; empty when it cannot be read.
    static std::vector<Dirent> list(const char* folder);

private:
    struct Impl;
    Impl* m_impl;
};

class BASE_API FileFind {
public:
    // True when a regular file (or a link to one) exists at path.
    static bool findFile(const char* path);
    // Names of the entries of folder matching a shell pattern ("*.zip"), sorted.
    static std::vector<std::string> find(const char* folder, const char* pattern);
};

}  // namespace Base
}  // namespace Ostrel
