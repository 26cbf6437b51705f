// The never-throwing serialising and parsing helpers, the log hook and the checked enum setters.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/Messages.h"

using namespace Ostrel::Kel::Protocol;

namespace {

// Shared by the tests because the log hook is a plain function pointer and can't capture anything.
// Entries pile up until cleared, so a test that counts the lines of one call clears the vector
// just before it.
std::vector<std::pair<int, std::string>> g_logged;

// Copies the text into a std::string, so the entry doesn't depend on how long the pointer stays
// valid.
void captureHook(int level, const char* text) { g_logged.emplace_back(level, text); }

class ProtoUtil : public ::testing::Test {
protected:
    void SetUp() override {
        g_logged.clear();
        setProtoLogHook(&captureHook);
    }
    // A null hook brings back the default writer to stderr, and it also removes a hook that a test
    // installed itself, such as the throwing one below.
    void TearDown() override { setProtoLogHook(nullptr); }

    static std::string allLogged() {
        std::string all;
        for (const auto& entry : g_logged)
            all += entry.second + "\n";
        return all;
    }
};

}  // namespace

TEST_F(ProtoUtil, MissingRequiredFieldsAreWrittenPartiallyAndNamedWithoutValues) {
    LoginKelByTokenRequest req;
    req.set_sessionid(77);
    req.set_token("s3cr3t-token-value");
    // netAddr (2) and authenType (4) are missing.
    std::string bytes = "stale";
    // The string starts out non-empty, so the comparisons below also prove that serializeMessage
    // replaces the old content instead of appending to it.
    ASSERT_EQ(serializeMessage(req, &bytes), SerializeStatus::Partial);
    EXPECT_EQ(bytes, req.SerializePartialAsString());
    // 0x08 is field 1 as a varint and 0x4d is 77; 0x1a is field 3 with a length, and 0x12 is 18,
    // the length of the token. Nothing is written for the missing fields 2 and 4.
    EXPECT_EQ(bytes, std::string("\x08\x4d\x1a\x12", 4) + "s3cr3t-token-value");

    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].first, ProtoLog_Warning);
    const std::string& text = g_logged[0].second;
    EXPECT_NE(text.find("Ostrel.Kel.Protocol.LoginKelByTokenRequest"), std::string::npos) << text;
    EXPECT_NE(text.find("netAddr"), std::string::npos) << text;
    EXPECT_NE(text.find("authenType"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // The session id counts as a value too: the log may name fields and the type, but not repeat
    // what they hold.
    EXPECT_EQ(text.find("77"), std::string::npos) << text;

    // The receiving side refuses the partial message, as protobuf does.
    LoginKelByTokenRequest back;
    EXPECT_FALSE(back.ParseFromString(bytes));
    // Cleared so that the count below covers parseMessage alone, whatever the direct parse above
    // may have reported.
    g_logged.clear();
    EXPECT_FALSE(parseMessage(&back, bytes));
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_NE(g_logged[0].second.find("authenType"), std::string::npos) << g_logged[0].second;
    EXPECT_EQ(g_logged[0].second.find("s3cr3t"), std::string::npos) << g_logged[0].second;
    // Parsed partially all the same, for a caller that wants to look.
    EXPECT_EQ(back.token(), "s3cr3t-token-value");
}

TEST_F(ProtoUtil, NestedMissingFieldsAreNamedByPath) {
    GetOrganizationInfoResponse reply;
    reply.set_zrqid(1);
    reply.set_total(2);
    auto* org = reply.add_infos();
    org->set_name("root");
    org->set_zrqid(1);
    org->set_code(10);
    // Only the name is set here, so this element lacks Code as well, while the first one has it
    // and lacks ParentCode. The index in the logged path tells the two apart.
    reply.add_infos()->set_name("second");
    std::string bytes;
    EXPECT_EQ(serializeMessage(reply, &bytes), SerializeStatus::Partial);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_NE(g_logged[0].second.find("infos[0].ParentCode"), std::string::npos) << g_logged[0].second;
    EXPECT_NE(g_logged[0].second.find("infos[1].Code"), std::string::npos) << g_logged[0].second;
    EXPECT_EQ(g_logged[0].second.find("root"), std::string::npos) << g_logged[0].second;
}

TEST_F(ProtoUtil, CompleteMessagesLogNothing) {
    HeartbeatRequest hb;
    hb.set_sessionid(1);
    hb.set_type(6);
    std::string bytes;
    EXPECT_EQ(serializeMessage(hb, &bytes), SerializeStatus::Complete);
    HeartbeatRequest back;
    EXPECT_TRUE(parseMessage(&back, bytes.data(), bytes.size()));
    EXPECT_EQ(back.type(), 6u);
    EXPECT_TRUE(g_logged.empty()) << allLogged();
}

TEST_F(ProtoUtil, BadArgumentsAndBadBytesFailWithAText) {
    HeartbeatRequest hb;
    // hb has no fields set, which alone would give Partial. The null output is decisive: the
    // result is Failed, with a single line logged.
    EXPECT_EQ(serializeMessage(hb, nullptr), SerializeStatus::Failed);
    EXPECT_EQ(g_logged.size(), 1u);

    struct Case {
        const char* what;
        std::string bytes;
    };
    // The lengths are explicit because two of the inputs contain a zero byte, which would end a C
    // string early. In the first, 0xff has its continuation bit set but no byte follows; in the
    // second, 0x10 announces 16 bytes and only two are there. 0x0f is field 1 with wire type 7,
    // and 0x0c is field 1 with wire type 4, an end-group.
    const Case cases[] = {
        {"truncated varint", std::string("\x08\xff", 2)},
        {"length past the end", std::string("\x0a\x10xy", 4)},
        {"wire type 7", std::string("\x0f\x00", 2)},
        {"field number 0", std::string("\x00\x01", 2)},
        {"end-group without start", std::string("\x0c", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_logged.clear();
        HeartbeatRequest msg;
        EXPECT_FALSE(parseMessage(&msg, c.bytes));
        ASSERT_EQ(g_logged.size(), 1u);
        EXPECT_NE(g_logged[0].second.find("Ostrel.Kel.Protocol.HeartbeatRequest"), std::string::npos);
    }

    g_logged.clear();
    EXPECT_FALSE(parseMessage(nullptr, "x", 1));
    HeartbeatRequest msg;
    EXPECT_FALSE(parseMessage(&msg, nullptr, 4));
    // One line for the two refusals together: a null message and null data with a non-zero length
    // both return false, but only one of them logs.
    EXPECT_EQ(g_logged.size(), 1u);
    // No bytes at all is the empty message.
    AppVersionInfo version;
    // This type has no required fields, so empty input is complete. An empty HeartbeatRequest
    // would be refused for its missing fields.
    EXPECT_TRUE(parseMessage(&version, nullptr, 0));
}

TEST_F(ProtoUtil, AThrowingHookDoesNotEscape) {
    // The incomplete message below is what makes serializeMessage call the hook. The exception has
    // to be swallowed there, and the status must still be Partial, as with a hook that returns.
    setProtoLogHook([](int, const char*) { throw std::runtime_error("hook failed"); });
    HeartbeatRequest incomplete;
    std::string bytes;
    EXPECT_EQ(serializeMessage(incomplete, &bytes), SerializeStatus::Partial);
    EXPECT_TRUE(bytes.empty());  // no field set: nothing to write
}

// Uses no fixture, so it resets the hook itself and doesn't rely on which test ran before.
TEST(ProtoUtilDefaultLog, WritesOneLineToStderr) {
    setProtoLogHook(nullptr);
    ::testing::internal::CaptureStderr();
    protoLog(ProtoLog_Error, "disk on fire");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[Protocol] error: disk on fire\n");
}

TEST(ProtoUtilEnums, OutsideIntegersAreCheckedAgainstTheEnum) {
    struct Case {
        long long value;
        bool valid;
    };
    // 11 and 98 are the two ends of the gap between the declared values 10 and 99. Both values of
    // magnitude 0x100000000 become 0 when cut to 32 bits, and 0 is a valid AlarmType, so the range
    // has to be checked before any narrowing.
    const Case cases[] = {
        {0, true},   {1, true},    {10, true},          {11, false},          {98, false},
        {99, true},  {-1, false},  {100, false},        {0x100000000LL, false}, {-0x100000000LL, false},
        {0x100000063LL, false},  // 99 in the low 32 bits must not pass
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Preset so that a refused value can be seen to leave the output variable untouched.
        AlarmType type = Alarm_VideoLost;
        EXPECT_EQ(enumFromInteger(c.value, &type), c.valid);
        EXPECT_EQ(type, c.valid ? static_cast<AlarmType>(c.value) : Alarm_VideoLost);

        AlarmInfo info;
        EXPECT_EQ(setEnumChecked(&info, &AlarmInfo::set_type, c.value), c.valid);
        // Presence is tested rather than the value, because an unset field can read the same as
        // one set to 0.
        EXPECT_EQ(info.has_type(), c.valid);

        AlarmMessage alarm;
        EXPECT_EQ(setEnumFieldChecked(&alarm, "alarmType", c.value), c.valid);
        EXPECT_EQ(alarm.has_alarmtype(), c.valid);
        if (c.valid) {
            EXPECT_EQ(alarm.alarmtype(), c.value);
        }
    }

    // Enums that start at 1 refuse 0.
    PlayLiveStreamURLRequest req;
    EXPECT_FALSE(setEnumChecked(&req, &PlayLiveStreamURLRequest::set_workmode, 0));
    EXPECT_FALSE(req.has_workmode());
    EXPECT_TRUE(setEnumChecked(&req, &PlayLiveStreamURLRequest::set_workmode, 2));
    EXPECT_EQ(req.workmode(), ZRSConnectionMode_Connect);
    // The message type is spelled out because it can't be deduced from nullptr.
    EXPECT_FALSE(setEnumChecked<PlayLiveStreamURLRequest>(nullptr, &PlayLiveStreamURLRequest::set_workmode, 2));

    // The reflective setter refuses what is not a singular enum field.
    AlarmMessage alarm;
    EXPECT_FALSE(setEnumFieldChecked(&alarm, "usId", 1));
    EXPECT_FALSE(setEnumFieldChecked(&alarm, "noSuchField", 1));
    EXPECT_FALSE(setEnumFieldChecked(nullptr, "alarmType", 1));
    EXPECT_FALSE(isEnumValue(nullptr, 0));
    ZrsStatusNotify status;
    EXPECT_TRUE(setEnumFieldChecked(&status, "status", ZrsNotifyStatus_Progress));
    // A refusal keeps the earlier value: the field still holds Progress (10) afterwards and is not
    // cleared.
    EXPECT_FALSE(setEnumFieldChecked(&status, "status", 11));
    EXPECT_EQ(status.status(), ZrsNotifyStatus_Progress);
}

TEST_F(ProtoUtil, ProtobufsOwnLogTextsCanBeRouted) {
    routeProtobufLogsToHook();
    LogoutKelRequest req;  // userId is required
    // Calls protobuf directly instead of parseMessage, so the captured line can only come from
    // protobuf's own logging. It arrives as an error with the prefix "protobuf: ", whereas the
    // helper reports a partial write as a warning.
    EXPECT_FALSE(req.ParseFromString(std::string()));
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].first, ProtoLog_Error);
    EXPECT_NE(g_logged[0].second.find("protobuf: "), std::string::npos) << g_logged[0].second;
    EXPECT_NE(g_logged[0].second.find("userId"), std::string::npos) << g_logged[0].second;
}
