// fuzz-libs: Stages
// The ZRMD reader on arbitrary file pairs (the input's first 4 bytes give the data file's
// length, the rest is the index): no crash, no over-read, key frames only where records are,
// every record read lies within the data file, and reading always ends.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Stages/ZRMDFileSource.h"

using Ostrel::Stages::ZRMDKeyFrame;
using Ostrel::Stages::ZRMDReader;

namespace {

int memoryFile(const uint8_t* data, size_t size) {
    int fd = memfd_create("zrmd", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t split;
    std::memcpy(&split, data, 4);
    data += 4;
    size -= 4;
    if (split > size) split = uint32_t(size);
    ZRMDReader reader;
    if (reader.openDescriptors(memoryFile(data, split), memoryFile(data + split, size - split)) != 0)
        return 0;
    for (const ZRMDKeyFrame& k : reader.keyFrames())
        if (k.offset < ZRMDReader::kDataHeaderSize || k.offset + 24 > split) std::abort();
    ZRMDKeyFrame k;
    if (!reader.keyFrames().empty() && reader.keyFrameAt(data[0] * 10u, k) != 0) std::abort();
    std::vector<char> record;
    uint64_t total = ZRMDReader::kDataHeaderSize;
    int rc;
    while ((rc = reader.next(record)) == 1) {
        total += record.size();
        if (total > split || record.size() < 24) std::abort();
    }
    return 0;
}
