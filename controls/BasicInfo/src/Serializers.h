#pragma once

// The record serializers of the basic-information control: each turns the fixed-size records
// that the SDK fills into the "ResultInfo" of a method's success form.
//
// List classes keep copies of their records in insertion order; a list that received nothing
// is written as null, and its count member is the number of elements (unsigned). The state
// lists (cameras, alarm inputs, alarm outputs) walk pages of 32 channels for the channel
// count given: channel i comes from page (i - 1) / 32 at position (i - 1) % 32, and the list
// ends early when the pages run out; their count member is the channel count, not the number
// of elements.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "ControlFrame/Result.h"
#include "DvsStatusBlock.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

// The text of a fixed-size field: its bytes up to the first zero or the end of the field.
std::string fieldText(const char* field, size_t size);
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    return fieldText(field, N);
}

template <class Record>
class RecordListSerialization : public Serialization {
public:
    void add(const Record& record) { m_records.push_back(record); }
    template <class It>
    void add(It first, It last) {
        m_records.insert(m_records.end(), first, last);
    }
    size_t size() const { return m_records.size(); }
    const std::vector<Record>& records() const { return m_records; }

protected:
    std::vector<Record> m_records;
};

class OrganizationInfoSerialization : public RecordListSerialization<NORIX_SDK_OrganizationInfo> {
public:
    void serializeCollection(std::string& out) override;
};

class DeviceInfoSerialization : public RecordListSerialization<NORIX_SDK_DvsListInfo> {
public:
    void serializeCollection(std::string& out) override;
};

class CameraInfoSerialization : public RecordListSerialization<NORIX_SDK_CameraChannelInfo> {
public:
    void serializeCollection(std::string& out) override;
};

class RecordFileInfoSerialization : public RecordListSerialization<NORIX_SDK_RecordFileInfo> {
public:
    void serializeCollection(std::string& out) override;
};

template <class Page>
class StatePageSerialization : public Serialization {
public:
    explicit StatePageSerialization(int channelCount) : m_count(channelCount) {}
    void addPage(const Page& page) { m_pages.push_back(page); }
    size_t pageCount() const { return m_pages.size(); }

protected:
    // Calls element(page, position) for every channel that the pages hold.
    template <class Fn>
    Json::Value walk(Fn element) const {
        Json::Value list;  // null while empty
        for (int64_t i = 0; i < m_count; ++i) {
            const size_t page = static_cast<size_t>(i / 32);
            if (page >= m_pages.size()) break;
            list.append(element(m_pages[page], static_cast<size_t>(i % 32)));
        }
        return list;
    }
    int m_count;
    std::vector<Page> m_pages;
};

class CameraStatusSerialization : public StatePageSerialization<NORIX_SDK_CameraStates> {
public:
    using StatePageSerialization::StatePageSerialization;
    void serializeCollection(std::string& out) override;
};

class AlarmInputStatusSerialization : public StatePageSerialization<NORIX_SDK_AlarmInputStates> {
public:
    using StatePageSerialization::StatePageSerialization;
    void serializeCollection(std::string& out) override;
};

class AlarmOutputStatusSerialization : public StatePageSerialization<NORIX_SDK_AlarmOutputStates> {
public:
    using StatePageSerialization::StatePageSerialization;
    void serializeCollection(std::string& out) override;
};

class DeviceBasicInfoSerialization : public Serialization {
public:
    explicit DeviceBasicInfoSerialization(const NORIX_SDK_DvsBasicInfo& info) : m_info(info) {}
    void serializeRecord(std::string& out) override;

private:
    NORIX_SDK_DvsBasicInfo m_info;
};

class KELInfoSerialization : public Serialization {
public:
    explicit KELInfoSerialization(const NORIX_SDK_KelInfo& info) : m_info(info) {}
    void serializeRecord(std::string& out) override;

private:
    NORIX_SDK_KelInfo m_info;
};

// The DVS state event: an array of {"centercode", "dvscode", "online"}, one per record.
class DvsStatusInfoSerialization : public Serialization {
public:
    explicit DvsStatusInfoSerialization(const DvsStatusBlock& block) : m_block(block) {}
    void serializeRecord(std::string& out) override;

private:
    const DvsStatusBlock& m_block;
};

// Elements, exposed for the tests of single records.
Json::Value recordFileElement(const NORIX_SDK_RecordFileInfo& file);
Json::Value basicInfoObject(const NORIX_SDK_DvsBasicInfo& info);

}  // namespace Controls
}  // namespace Ostrel
