// fuzz-libs: NorixSdkCore
// Copies arbitrary record-file and centre-storage replies into the caller's records and builds
// their URLs: the first byte chooses the reply, the rest is the message (parsed even when
// required fields are missing). Every record lives in a heap block of exactly its size, so a
// write past it shows; a count beyond the record's entries aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QueryRecords.h"

namespace {

namespace P = Ostrel::Kel::Protocol;
using namespace Ostrel::NorixSdk;

template <class Record>
std::unique_ptr<Record> record() {
    std::unique_ptr<Record> r(new Record);
    std::memset(r.get(), 0xCC, sizeof(Record));
    return r;
}

template <size_t N>
void terminated(const char (&field)[N]) {
    if (!std::memchr(field, 0, N)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    const int n = static_cast<int>(size);
    switch (which) {
        case 0: {
            P::NextQueryDvsRecordFileResponse m;
            if (!m.ParsePartialFromArray(data, n)) break;
            auto page = record<NORIX_SDK_RecordFileInfos>();
            copyRecordFiles(m, page.get());
            if (page->count > 50) std::abort();
            for (uint32_t i = 0; i < page->count; ++i) {
                terminated(page->files[i].url);
                terminated(page->files[i].fileName);
            }
            break;
        }
        case 1: {
            P::QueryCenteralStorageInfoResponse m;
            if (!m.ParsePartialFromArray(data, n)) break;
            auto info = record<NORIX_SDK_CenterRecordInfo>();
            copyCenterRecordInfo(m, info.get());
            terminated(info->fileKey);
            break;
        }
        case 2: {
            P::QueryCenteralStorageStatusResponse m;
            if (!m.ParsePartialFromArray(data, n)) break;
            auto list = record<NORIX_SDK_CenterRecordStatusList>();
            copyCenterRecordStatus(m, list.get());
            if (list->count < 0 || list->count > 32) std::abort();
            break;
        }
        default: {
            // A camera address with labels from the input.
            const std::string url(reinterpret_cast<const char*>(data), size);
            std::vector<int> labels;
            for (size_t i = 0; i + 4 <= size && labels.size() < 32; i += 4) {
                int v;
                std::memcpy(&v, data + i, 4);
                labels.push_back(v);
            }
            std::string out;
            centreRecordUrl(url, labels, size % 2 == 0, out);
            break;
        }
    }
    return 0;
}
