// The record serializers: every key with its type from records filled byte by byte, the
// empty lists as null, the channel-state walk over pages, the edge cases of record files
// (sizes beyond 4 GiB, periods that end before they start or last longer than 49 days) and of
// basic information (talkback formats, absent version blocks), and the event array.

#include <gtest/gtest.h>

#include <cstring>

#include <json/json.h>

#include "Base/Time.h"
#include "Serializers.h"

namespace {

using namespace Ostrel::Controls;

// Takes the whole reply apart: the text must parse and carry state 0 with the success message, and
// only the ResultInfo part is handed back. EXPECT is used because the ASSERT macros cannot return
// from a function that yields a value, so a caller goes on after a failed check and may fail again
// on missing keys.
Json::Value resultOf(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    EXPECT_EQ(v["ErrorState"].asInt(), 0);
    EXPECT_EQ(v["ErrorMessage"].asString(), "成功");
    return v["ResultInfo"];
}

// Sets every byte to zero, so a test fills in only the fields it checks, and the rest read as 0 or
// as empty text. It fits plain C records only: a type with a constructor or a std::string member
// would be damaged by the memset.
template <class T>
T zeroed() {
    T t;
    std::memset(&t, 0, sizeof(t));
    return t;
}

// Serialises four collections to which nothing was added. The list key must be null rather than an
// empty array, while the count next to it stays a number.
TEST(Serializers, EmptyListsAreNullWithCountZero) {
    struct Case {
        const char* count;
        const char* list;
        std::string text;
    };
    std::string org, dev, cam, files;
    OrganizationInfoSerialization().serializeCollection(org);
    DeviceInfoSerialization().serializeCollection(dev);
    CameraInfoSerialization().serializeCollection(cam);
    RecordFileInfoSerialization().serializeCollection(files);
    for (const Case& c : {Case{"orgnum", "orglist", org}, Case{"devnum", "devlist", dev},
                          Case{"cameranum", "camerainfolist", cam}, Case{"filecount", "recfilelist", files}}) {
        Json::Value info = resultOf(c.text);
        // The list is checked for null, not just for size 0, because an empty array would have
        // size 0 too.
        EXPECT_TRUE(info[c.list].isNull()) << c.list;
        EXPECT_TRUE(info[c.count].isUInt()) << c.count;
        EXPECT_EQ(info[c.count].asUInt(), 0u);
    }
    // The exact layout, with the keys in byte order.
    EXPECT_EQ(org, "{\n   \"ErrorMessage\" : \"成功\",\n   \"ErrorState\" : 0,\n   \"ResultInfo\" : {\n"
                   "      \"orglist\" : null,\n      \"orgnum\" : 0\n   }\n}\n");
}

TEST(Serializers, OrganisationAndDvsElementsCarryEveryKey) {
    auto org = zeroed<NORIX_SDK_OrganizationInfo>();
    std::strcpy(org.name, "总部");
    org.code = 100;
    org.zrqId = 12;
    // The largest 32-bit value shows that the code is written unsigned: as a signed number it
    // would come out as -1, which asUInt refuses.
    org.parentCode = 0xFFFFFFFFu;
    OrganizationInfoSerialization orgs;
    orgs.add(org);
    // serializeCollection fills a string passed by reference, so a lambda called on the spot turns
    // it into an expression that can go straight into resultOf. The later tests use the same form.
    Json::Value o = resultOf([&] { std::string t; orgs.serializeCollection(t); return t; }())["orglist"][0];
    EXPECT_EQ(o["name"].asString(), "总部");
    EXPECT_EQ(o["code"].asUInt(), 100u);
    EXPECT_EQ(o["centerid"].asUInt(), 12u);
    EXPECT_EQ(o["parentcode"].asUInt(), 0xFFFFFFFFu);

    auto d = zeroed<NORIX_SDK_DvsListInfo>();
    d.zrqId = 12;
    d.dvsId = 1001;
    d.cameraCount = 33;
    std::memset(d.name, 'n', sizeof(d.name));  // a full field without its zero
    std::strcpy(d.devType, "DVS");
    std::strcpy(d.netAddress, "10.0.0.5");
    d.port = 8000;
    d.alarmInputCount = 3;
    d.alarmOutputCount = 2;
    d.audioCount = 1;
    d.organizationCode = 101;
    // The key is a boolean, so the 2 must come out as true; a comparison with 1 would give false.
    d.enable = 2;
    DeviceInfoSerialization devs;
    devs.add(d);
    // The same record goes in twice, so the count must be 2 and the checks below read the second
    // element, which shows that add appends.
    devs.add(d);
    Json::Value info = resultOf([&] { std::string t; devs.serializeCollection(t); return t; }());
    EXPECT_EQ(info["devnum"].asUInt(), 2u);
    Json::Value e = info["devlist"][1];
    EXPECT_EQ(e["deviceid"].asUInt(), 1001u);
    EXPECT_EQ(e["centerid"].asUInt(), 12u);
    EXPECT_TRUE(e["enable"].isBool());
    EXPECT_TRUE(e["enable"].asBool());
    EXPECT_EQ(e["devtype"].asString(), "DVS");
    EXPECT_EQ(e["cameracount"].asInt(), 33);
    EXPECT_EQ(e["netaddress"].asString(), "10.0.0.5");
    EXPECT_EQ(e["port"].asInt(), 8000);
    // The name fills its field with 64 letters and no closing zero, so the serializer has to stop
    // at the field's size. Reading on to the next zero byte would make this text longer.
    EXPECT_EQ(e["dvsname"].asString(), std::string(64, 'n'));
    EXPECT_EQ(e["audionum"].asInt(), 1);
    EXPECT_EQ(e["alarminputnum"].asInt(), 3);
    EXPECT_EQ(e["alarmoutputnum"].asInt(), 2);
    EXPECT_EQ(e["organizationcode"].asUInt(), 101u);
}

// Fills two of the streams and leaves the others at zero, so values that land under the wrong
// stream key show up.
TEST(Serializers, CameraChannelWithItsFourStreams) {
    auto c = zeroed<NORIX_SDK_CameraChannelInfo>();
    std::strcpy(c.name, "Gate 1");
    c.index = 1;
    c.type = 7;
    c.enable = 1;
    c.exists = 1;
    c.mainStream.index = 0;
    c.mainStream.resolution = 1080;
    c.mainStream.enable = 1;
    std::strcpy(c.mainStream.name, "main");
    std::strcpy(c.ext2Stream.name, "ext2");
    CameraInfoSerialization s;
    s.add(c);
    Json::Value e = resultOf([&] { std::string t; s.serializeCollection(t); return t; }())["camerainfolist"][0];
    EXPECT_EQ(e["name"].asString(), "Gate 1");
    EXPECT_EQ(e["type"].asInt(), 7);
    EXPECT_EQ(e["existst"].asInt(), 1);
    // The channel's own enable stays an integer, unlike the enable of each stream, which is read
    // as a boolean below.
    EXPECT_TRUE(e["enable"].isInt());
    Json::Value main = e["streaminfos"]["main"];
    EXPECT_EQ(main["resolution"].asInt(), 1080);
    EXPECT_TRUE(main["enable"].asBool());
    EXPECT_EQ(main["name"].asString(), "main");
    EXPECT_EQ(e["streaminfos"]["ext2"]["name"].asString(), "ext2");
    EXPECT_FALSE(e["streaminfos"]["sub"]["enable"].asBool());
}

// Channel n is found on page n / 32 at index n % 32. Channel 31 is therefore the last entry of the
// first page, and channel 32 is entry 0 of the second.
TEST(Serializers, ChannelStatesWalkPagesOf32) {
    auto p0 = zeroed<NORIX_SDK_CameraStates>(), p1 = zeroed<NORIX_SDK_CameraStates>();
    p0.recording[31] = 1;
    p0.videoLost[0] = 0xFF;  // a signed byte
    p1.motionDetected[0] = 1;
    // With 33 channels the second page supplies a single element; its other 31 entries must not
    // appear in the list. Pages count in the order they are added.
    CameraStatusSerialization cams(33);
    cams.addPage(p0);
    cams.addPage(p1);
    Json::Value info = resultOf([&] { std::string t; cams.serializeCollection(t); return t; }());
    ASSERT_EQ(info["camerastatelist"].size(), 33u);
    EXPECT_EQ(info["cameranum"].asUInt(), 33u);
    // The byte 0xFF is read as signed, so it becomes -1 and not 255.
    EXPECT_EQ(info["camerastatelist"][0]["channelvideolost"].asInt(), -1);
    EXPECT_EQ(info["camerastatelist"][31]["chnnelrecord"].asInt(), 1);
    EXPECT_EQ(info["camerastatelist"][32]["channelmotiondetect"].asInt(), 1);

    // The list ends with the pages; the count stays the channel count.
    CameraStatusSerialization shortOfPages(40);
    // One page covers 32 of the 40 channels. The list stops at 32 elements instead of inventing
    // states for the remaining 8.
    shortOfPages.addPage(p0);
    info = resultOf([&] { std::string t; shortOfPages.serializeCollection(t); return t; }());
    EXPECT_EQ(info["camerastatelist"].size(), 32u);
    EXPECT_EQ(info["cameranum"].asUInt(), 40u);

    // Alarm inputs take the same route with a count of 3, so index 2 is the last channel that may
    // be listed.
    auto in = zeroed<NORIX_SDK_AlarmInputStates>();
    in.enabled[2] = 1;
    in.active[2] = 1;
    AlarmInputStatusSerialization inputs(3);
    inputs.addPage(in);
    info = resultOf([&] { std::string t; inputs.serializeCollection(t); return t; }());
    EXPECT_EQ(info["alarminputchannelnum"].asUInt(), 3u);
    EXPECT_EQ(info["alarminputstatuslist"][2]["enable"].asInt(), 1);
    EXPECT_EQ(info["alarminputstatuslist"][2]["active"].asInt(), 1);

    auto out = zeroed<NORIX_SDK_AlarmOutputStates>();
    out.state[1] = 1;
    AlarmOutputStatusSerialization outputs(2);
    outputs.addPage(out);
    info = resultOf([&] { std::string t; outputs.serializeCollection(t); return t; }());
    EXPECT_EQ(info["alarmoutputchannelnum"].asUInt(), 2u);
    EXPECT_EQ(info["alarmoutputstatuslist"][1]["state"].asInt(), 1);

    // With no channels and no page the list is null, as for the other empty collections.
    AlarmOutputStatusSerialization none(0);
    info = resultOf([&] { std::string t; none.serializeCollection(t); return t; }());
    EXPECT_TRUE(info["alarmoutputstatuslist"].isNull());
}

// Builds a time from its six parts; whatever else the record holds stays zero.
NORIX_SDK_Time timeOf(int y, int mo, int d, int h, int mi, int s) {
    auto t = zeroed<NORIX_SDK_Time>();
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// Passes one record per case through recordFileElement. The fields that vary come from the table,
// and those set alike for each case are checked without the case name.
TEST(Serializers, RecordFileElements) {
    struct Case {
        const char* what;
        int64_t size;
        NORIX_SDK_Time start, stop;
        const char* url;
        const char* fileSize;
        int64_t diff;
        const char* extParam;
    };
    // The difference is in whole seconds: 08:00 to 09:00 gives 3600, and a stop before the start
    // gives 0, not a negative number. From 1 January to 1 March 2016 is 31 + 29 = 60 days, or
    // 5184000 seconds; as milliseconds that would no longer fit in 32 bits. The extra parameter is
    // percent-decoded, so abc%20d becomes "abc d", and it is empty when the address has none or
    // cannot be read as one.
    const Case cases[] = {
        {"one hour", 1234, timeOf(2016, 6, 15, 8, 0, 0), timeOf(2016, 6, 15, 9, 0, 0),
         "VDR://12/dvsid=1001/Cameras=1?extParam=abc%20d", "1234", 3600, "abc d"},
        {"over 4 GiB", 5000000000ll, timeOf(2016, 6, 15, 8, 0, 0), timeOf(2016, 6, 15, 8, 0, 1),
         "VDR://12/dvsid=1001/Cameras=1", "5000000000", 1, ""},
        {"stop before start", 1, timeOf(2016, 6, 15, 9, 0, 0), timeOf(2016, 6, 15, 8, 0, 0), "", "1", 0, ""},
        {"sixty days", -1, timeOf(2016, 1, 1, 0, 0, 0), timeOf(2016, 3, 1, 0, 0, 0), "not a url ::", "-1",
         60ll * 86400, ""},
    };
    for (const Case& c : cases) {
        auto f = zeroed<NORIX_SDK_RecordFileInfo>();
        std::strcpy(f.fileName, "rec-1");
        std::strcpy(f.url, c.url);
        f.startTime = c.start;
        f.stopTime = c.stop;
        f.fileSize = c.size;
        f.triggerMode = 4;
        std::strcpy(f.cardNum, "card");
        f.locked = 1;
        Json::Value e = recordFileElement(f);
        EXPECT_EQ(e["filesize"].asString(), c.fileSize) << c.what;
        // asString would also turn a number into text, so the type needs a check of its own. Sizes
        // travel as text, which keeps 5000000000 exact for readers with 32-bit integers.
        EXPECT_TRUE(e["filesize"].isString()) << c.what;
        EXPECT_EQ(e["difftime"].asInt64(), c.diff) << c.what;
        EXPECT_EQ(e["extparam"].asString(), c.extParam) << c.what;
        EXPECT_EQ(e["streamurl"].asString(), c.url) << c.what;
        EXPECT_EQ(e["locked"].asInt(), 1);
        EXPECT_EQ(e["triggermode"].asInt(), 4);
        EXPECT_EQ(e["cardnumber"].asString(), "card");
        Ostrel::Base::Time start;
        // The time text is checked by parsing it back instead of comparing its layout. ASSERT ends
        // the test here, since the fields below mean nothing after a failed parse.
        ASSERT_TRUE(start.parseNORIXTimeString(e["starttime"].asString())) << e["starttime"].asString();
        EXPECT_EQ(start.year, static_cast<int>(c.start.year));
        EXPECT_EQ(start.hour, static_cast<int>(c.start.hour));
    }
}

// Makes a version block that counts as present. Minor, build and revision are the same in each
// block, so only the name and the major number tell two blocks apart.
NORIX_SDK_DvsVersion version(const char* name, int major) {
    auto v = zeroed<NORIX_SDK_DvsVersion>();
    v.present = 1;
    std::strcpy(v.name, name);
    v.major = major;
    v.minor = 2;
    v.build = 3;
    v.revision = 4;
    std::strcpy(v.description, "desc");
    v.marker = 1;
    return v;
}

// Starts from one record with a firmware block and a single extension block in slot 2. The first
// half varies the talkback formats on copies; the second checks the serialised record.
TEST(Serializers, BasicInformationVersionsAndTalkbackFormats) {
    auto b = zeroed<NORIX_SDK_DvsBasicInfo>();
    std::strcpy(b.name, "Gate");
    std::strcpy(b.model, "TB-DVS");
    std::strcpy(b.manufacturer, "Testbed");
    std::strcpy(b.serialNumber, "SN-1");
    b.cameraCount = 2;
    b.alarmInputCount = 3;
    b.alarmOutputCount = 1;
    b.firmwareVersion = version("fw", 5);
    b.extVersions[2] = version("ext", 9);
    for (int i = 0; i < 4; ++i) b.talkbackFormats[i] = {static_cast<uint32_t>(i + 1), 1, 8000, 64000};

    struct Case {
        uint32_t talkChannels;
        int endMarkAt;  // -1: none
        unsigned formats;
    };
    // The number of formats is the channel count, capped at the 4 slots and cut at the first end
    // mark: 6 channels give 4, 2 give 2, 4 with a mark at index 1 give 1, and 3 with a mark at
    // index 0 give none.
    for (const Case& c : {Case{6, -1, 4}, Case{0, -1, 0}, Case{2, -1, 2}, Case{4, 1, 1}, Case{3, 0, 0}}) {
        // Works on a copy, so an end mark set for one case does not shorten the list in the next.
        auto r = b;
        r.talkbackChannelCount = c.talkChannels;
        if (c.endMarkAt >= 0) r.talkbackFormats[c.endMarkAt].audioType = 0xFFFFFFFFu;
        Json::Value o = basicInfoObject(r);
        // isMember has to come before the line below: operator[] on a non-const Value adds a
        // missing key as null, after which isMember would be true.
        EXPECT_EQ(o.isMember("talkbackformat"), c.formats > 0) << c.talkChannels;
        EXPECT_EQ(o["talkbackformat"].size(), c.formats) << c.talkChannels;
    }
    b.talkbackChannelCount = 1;
    DeviceBasicInfoSerialization s(b);
    std::string text;
    s.serializeRecord(text);
    Json::Value o = resultOf(text)["dvsbasicinfo"];
    EXPECT_EQ(o["name"].asString(), "Gate");
    EXPECT_EQ(o["serialnumber"].asString(), "SN-1");
    EXPECT_EQ(o["cameracount"].asInt(), 2);
    EXPECT_EQ(o["alarmincount"].asInt(), 3);
    EXPECT_EQ(o["alarmoutcount"].asInt(), 1);
    EXPECT_EQ(o["talkbackformat"][0]["audiosamplerate"].asInt(), 8000);
    // Version blocks whose present flag is 0 leave out their key altogether.
    EXPECT_FALSE(o.isMember("dsdkversion"));
    EXPECT_FALSE(o.isMember("hardversion"));
    ASSERT_TRUE(o.isMember("firmwarversion"));
    EXPECT_EQ(o["firmwarversion"]["vername"].asString(), "fw");
    EXPECT_TRUE(o["firmwarversion"]["maker"].asBool());
    EXPECT_EQ(o["firmwarversion"]["versioninfo"]["major"].asInt(), 5);
    EXPECT_EQ(o["firmwarversion"]["versioninfo"]["revision"].asInt(), 4);
    // Absent slots are skipped rather than written as null, so the block from slot 2 is element 0
    // of the array.
    ASSERT_EQ(o["extversion"].size(), 1u);
    EXPECT_EQ(o["extversion"][0]["vername"].asString(), "ext");

    // With the last extension block gone the key itself disappears; no empty array is left behind.
    b.extVersions[2].present = 0;
    EXPECT_FALSE(basicInfoObject(b).isMember("extversion"));
}

TEST(Serializers, PlatformInformation) {
    struct Case {
        uint32_t online;
        bool expected;
    };
    // Only the value 1 counts as online here: 2 gives false, although the enable field of a DVS
    // accepts 2 as true.
    for (const Case& c : {Case{1, true}, Case{2, false}, Case{0, false}}) {
        auto k = zeroed<NORIX_SDK_KelInfo>();
        k.online = c.online;
        k.major = 2;
        k.minor = 3;
        k.build = 9530;
        k.revision = 0;
        std::strcpy(k.name, "平台");
        k.zrqId = 12;
        std::string text;
        KELInfoSerialization(k).serializeRecord(text);
        Json::Value info = resultOf(text);
        EXPECT_EQ(info["online"].asBool(), c.expected);
        // The four version numbers are joined by dots into one text, with the zero revision kept.
        EXPECT_EQ(info["version"].asString(), "2.3.9530.0");
        EXPECT_EQ(info["name"].asString(), "平台");
        EXPECT_EQ(info["centerCode"].asUInt(), 12u);
    }
}

// The entries keep the block's order, so 1002 stays ahead of 1001 and nothing is sorted. The
// online value 5 comes out as true.
TEST(Serializers, DvsStateEventIsAnArrayInBlockOrder) {
    auto block = zeroed<DvsStatusBlock>();
    block.count = 2;
    block.infos[0] = {1, 1002, 0, {0, 0, 0}};
    block.infos[1] = {1, 1001, 5, {0, 0, 0}};
    std::string text;
    DvsStatusInfoSerialization(block).serializeRecord(text);
    EXPECT_EQ(text,
              "{\n   \"ErrorMessage\" : \"成功\",\n   \"ErrorState\" : 0,\n   \"ResultInfo\" : [\n"
              "      {\n         \"centercode\" : 1,\n         \"dvscode\" : 1002,\n         \"online\" : false\n"
              "      },\n      {\n         \"centercode\" : 1,\n         \"dvscode\" : 1001,\n"
              "         \"online\" : true\n      }\n   ]\n}\n");
    // A count beyond the block is read as the block's 128 entries.
    block.count = 100000;
    // The string still holds the first document. Finding 128 elements afterwards shows both that
    // the count is capped and that serializeRecord replaces the text instead of appending to it.
    DvsStatusInfoSerialization(block).serializeRecord(text);
    EXPECT_EQ(resultOf(text).size(), 128u);
}

}  // namespace
