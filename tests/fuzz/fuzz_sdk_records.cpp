// fuzz-libs: NorixSdkCore
// Copies arbitrary replies into the caller's records: the first byte chooses the record, the
// rest is the reply message (parsed even when required fields are missing). Every record lives
// in a heap block of exactly its size, so a write past it or a read past the reply shows; a
// count beyond a record's entries or an unterminated text aborts. Also builds the URLs of record
// files and centre recordings from arbitrary input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QueryRecords.h"
#include "Records.h"

namespace {

namespace P = Ostrel::Kel::Protocol;
using namespace Ostrel::NorixSdk;

// The 0xCC fill stands in for a caller's uninitialised memory. A text the copy leaves without its
// NUL does not get one by luck, and a 32-bit count left unset reads 0xCCCCCCCC, negative if signed
// and far over the limits here if unsigned. Record must be plain data, since memset overwrites the
// constructed object.
template <class Record>
std::unique_ptr<Record> record() {
    std::unique_ptr<Record> r(new Record);
    std::memset(r.get(), 0xCC, sizeof(Record));
    return r;
}

// N comes from the array type, so the search stops at the field's own end and cannot find a NUL in
// the next field. A NUL in the last place, index N - 1, still passes.
template <size_t N>
void terminated(const char (&field)[N]) {
    if (!std::memchr(field, 0, N)) std::abort();
}

// False means malformed wire data only. A message with required fields unset still reaches the
// copy functions, which have to cope with it. The cast to int relies on the size limit at the
// entry point.
template <class Message>
bool parse(Message& m, const uint8_t* data, size_t size) {
    return m.ParsePartialFromArray(data, static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A single byte is enough: the message is then empty, parses, and exercises a copy with every
    // field at its default.
    if (size < 1 || size > (1u << 20)) return 0;
    // Gives 0 to 19. There is no case 15, so a first byte such as 35 lands in default. Changing
    // the divisor or the case numbers changes what saved inputs test.
    const uint8_t which = data[0] % 20;
    ++data;
    --size;
    uint32_t total = 0;
    switch (which) {
        // The temporary record lives until the end of the full statement, so the pointer from
        // get() stays valid throughout the copy. These one-line cases compare nothing themselves;
        // a bad write shows only under a heap checker such as AddressSanitizer.
        case 0: { P::GetOrganizationInfoResponse m; if (parse(m, data, size)) copyOrganizations(m, record<NORIX_SDK_OrganizationInfos>().get(), &total); break; }
        case 1: { P::GetDvsListInfoResponse m; if (parse(m, data, size)) copyDvsList(m, record<NORIX_SDK_DvsListInfos>().get(), &total); break; }
        case 2: { P::GetCameraListInfoResponse m; if (parse(m, data, size)) copyCameraList(m, record<NORIX_SDK_CameraListInfos>().get(), &total); break; }
        case 3: { P::GetDvsAlarmChannelInfoListResponse m; if (parse(m, data, size)) copyAlarmInputList(m, record<NORIX_SDK_AlarmInputListInfos>().get(), &total); break; }
        case 4: { P::QueryKELInfoResponse m; if (parse(m, data, size)) copyKelInfo(m, record<NORIX_SDK_KelInfo>().get()); break; }
        case 5: { P::QueryServerCfgInfoResponse m; if (parse(m, data, size)) copyMpsInfos(m, record<NORIX_SDK_MpsInfos>().get()); break; }
        case 6: { P::GetDvsDBInfoResponse m; if (parse(m, data, size)) copyDvsDBInfo(m, record<NORIX_SDK_DvsDBInfo>().get()); break; }
        case 7: { P::GetDvsBasicInfoResponse m; if (parse(m, data, size)) copyDvsBasicInfo(m, record<NORIX_SDK_DvsBasicInfo>().get()); break; }
        case 8: { P::GetDvsCameraChannelInfosResponse m; if (parse(m, data, size)) copyCameraChannels(m, record<NORIX_SDK_CameraChannelInfos>().get()); break; }
        case 9: { P::GetDvsAlarmInputChannelInfosResponse m; if (parse(m, data, size)) copyAlarmChannels(m.info(), record<NORIX_SDK_AlarmChannelInfos>().get()); break; }
        case 10: {
            P::GetDvsDiskInfoResponse m;
            if (!parse(m, data, size)) break;
            auto r = record<NORIX_SDK_DvsDiskInfos>();
            // Replaces the 0xCC fill, so this copy starts from a zeroed record and a count it
            // leaves alone reads 0.
            std::memset(r.get(), 0, sizeof(*r));
            copyDiskInfo(m, r.get());
            if (r->count > NORIX_SDK_DISK_MAX) std::abort();
            break;
        }
        case 11: { P::GetDvsCameraStatesResponse m; if (parse(m, data, size)) copyCameraStates(m, record<NORIX_SDK_CameraStates>().get()); break; }
        case 12: { P::GetDvsAlarmInputStatesResponse m; if (parse(m, data, size)) copyAlarmInputStates(m, record<NORIX_SDK_AlarmInputStates>().get()); break; }
        case 13: { P::GetDvsAlarmOutputStaesResponse m; if (parse(m, data, size)) copyAlarmOutputStates(m, record<NORIX_SDK_AlarmOutputStates>().get()); break; }
        case 14: {
            P::GetDvsCapabilityResponse m;
            if (!parse(m, data, size)) break;
            std::unique_ptr<NORIX_SDK_DvsCapability[]> caps(new NORIX_SDK_DvsCapability[NORIX_SDK_CAPABILITY_MAX]);
            // Starts outside the accepted range, so a copy that never sets the count aborts below.
            int count = -1;
            copyCapabilities(m, caps.get(), &count);
            if (count < 0 || count > NORIX_SDK_CAPABILITY_MAX) std::abort();
            break;
        }
        case 16: {
            P::NextQueryDvsRecordFileResponse m;
            if (!parse(m, data, size)) break;
            auto page = record<NORIX_SDK_RecordFileInfos>();
            copyRecordFiles(m, page.get());
            // Must come before the loop, which trusts count as its bound for indexing files.
            if (page->count > 50) std::abort();
            for (uint32_t i = 0; i < page->count; ++i) {
                terminated(page->files[i].url);
                terminated(page->files[i].fileName);
            }
            break;
        }
        case 17: {
            P::QueryCenteralStorageInfoResponse m;
            if (!parse(m, data, size)) break;
            auto info = record<NORIX_SDK_CenterRecordInfo>();
            copyCenterRecordInfo(m, info.get());
            // Holds for a reply without a key too: over the 0xCC fill, a copy that skipped the
            // field would abort here.
            terminated(info->fileKey);
            break;
        }
        case 18: {
            P::QueryCenteralStorageStatusResponse m;
            if (!parse(m, data, size)) break;
            auto list = record<NORIX_SDK_CenterRecordStatusList>();
            copyCenterRecordStatus(m, list.get());
            if (list->count < 0 || list->count > 32) std::abort();
            break;
        }
        case 19: {
            // A camera address, and labels, from the input.
            const std::string url(reinterpret_cast<const char*>(data), size);
            std::vector<int> labels;
            // Labels reuse the address bytes, four each; 10 bytes give two labels and the last two
            // are left over. Writing i + 4 <= size avoids the wrap that size - 4 would have on
            // short input. memcpy is used because data may be unaligned.
            for (size_t i = 0; i + 4 <= size && labels.size() < 32; i += 4) {
                int v;
                std::memcpy(&v, data + i, 4);
                labels.push_back(v);
            }
            std::string out;
            // The parity of the size picks the flag, so both values occur without spending an
            // input byte.
            centreRecordUrl(url, labels, size % 2 == 0, out);
            break;
        }
        default: {
            // Stated lengths of the byte replies: usable only within their data.
            P::GetDvsConfigResponses m;
            if (!parse(m, data, size)) break;
            const int64_t n = statedLength(m.parabufsize(), m.parabufdata());
            if (n >= 0) {
                // If n exceeded the data, the memcpy would over-read its source.
                std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(n) + 1]);
                std::memcpy(buffer.get(), m.parabufdata().data(), static_cast<size_t>(n));
            } else if (m.parabufsize() >= 0 && static_cast<uint64_t>(m.parabufsize()) <= m.parabufdata().size()) {
                // A refusal is right only for a negative or too large length. With 5 bytes of
                // data, a stated 6 or -1 may be refused, but refusing 3 aborts.
                std::abort();
            }
            break;
        }
    }
    return 0;
}
