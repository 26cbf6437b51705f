// Wire bytes of the messages on the main road, written out by hand from field numbers and wire
// types, and the wire behaviour that peers rely on (defaults, unknown fields, unknown enum
// values, unpacked repeated fields, required fields on parse).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Protocol/Messages.h"

using namespace Ostrel::Kel::Protocol;

namespace {

// Hand encoders, independent of protobuf.
std::string varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}
std::string key(int field, int wireType) { return varint(static_cast<uint64_t>(field) << 3 | wireType); }
std::string vfield(int field, uint64_t v) { return key(field, 0) + varint(v); }
std::string lfield(int field, const std::string& bytes) {
    return key(field, 2) + varint(bytes.size()) + bytes;
}
std::string ffield(int field, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::string out = key(field, 5);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    return out;
}

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

template <typename Msg>
void expectWire(const Msg& msg, const std::string& expected) {
    std::string bytes;
    ASSERT_EQ(serializeMessage(msg, &bytes), SerializeStatus::Complete);
    EXPECT_EQ(hex(bytes), hex(expected));
    Msg back;
    ASSERT_TRUE(parseMessage(&back, expected));
    EXPECT_EQ(back.SerializeAsString(), msg.SerializeAsString());
}

}  // namespace

TEST(ProtocolWire, ReplyWrapper) {
    MessageProtoBufferResponse ok;
    ok.set_result(true);
    ok.set_response(std::string("\x08\x2a", 2));
    // Literal bytes: field 1 varint true, field 4 length 2.
    expectWire(ok, std::string("\x08\x01\x22\x02\x08\x2a", 6));

    MessageProtoBufferResponse failed;
    failed.set_result(false);
    failed.set_errorcode(-604);
    failed.set_errordescription("timeout");
    // A negative int32 travels as a ten-byte varint.
    const std::string expected = vfield(1, 0) + vfield(2, static_cast<uint64_t>(int64_t{-604})) +
                                 lfield(3, "timeout");
    EXPECT_EQ(expected.size(), 2u + 11u + 9u);
    expectWire(failed, expected);

    MessageProtoBufferResponse parsed;
    ASSERT_TRUE(parseMessage(&parsed, expected));
    EXPECT_FALSE(parsed.result());
    EXPECT_EQ(parsed.errorcode(), -604);
    EXPECT_FALSE(parsed.has_response());

    // Only result = true: parses, and the empty reply parses only into a message without
    // required fields.
    MessageProtoBufferResponse bare;
    ASSERT_TRUE(parseMessage(&bare, std::string("\x08\x01", 2)));
    AppVersionInfo empty;
    EXPECT_TRUE(parseMessage(&empty, bare.response()));
    LoginKelResponse needsFields;
    EXPECT_FALSE(parseMessage(&needsFields, bare.response()));
}

TEST(ProtocolWire, LoginRequestAndReply) {
    LoginKelRequest req;
    req.set_sessionid(0x1122334455ull);
    req.set_netaddr("127.0.0.1");
    req.set_appusername("viewer");
    req.set_priority(5);
    req.set_apptype("Client");
    req.mutable_version()->set_major(3);
    req.mutable_version()->set_minor(1);
    req.mutable_version()->set_build(7);
    req.mutable_version()->set_revision(9);
    req.set_username("admin");
    req.set_password("pw");
    const std::string version = vfield(1, 3) + vfield(2, 1) + vfield(3, 7) + vfield(4, 9);
    expectWire(req, vfield(1, 0x1122334455ull) + lfield(2, "127.0.0.1") + lfield(5, "viewer") +
                        vfield(7, 5) + lfield(8, "Client") + lfield(9, version) + lfield(10, "admin") +
                        lfield(11, "pw"));

    // Only sessionId and netaddr are needed.
    LoginKelRequest minimal;
    minimal.set_sessionid(1);
    minimal.set_netaddr("h");
    expectWire(minimal, std::string("\x08\x01\x12\x01h", 5));

    LoginKelResponse reply;
    reply.set_userid(42);
    reply.set_period(30000);
    reply.mutable_version()->set_major(2);
    expectWire(reply, vfield(1, 42) + vfield(2, 30000) + lfield(3, vfield(1, 2)));

    LoginKelByTokenRequest byToken;
    byToken.set_sessionid(7);
    byToken.set_netaddr("a");
    byToken.set_token("t");
    byToken.set_authentype(2);
    expectWire(byToken, vfield(1, 7) + lfield(2, "a") + lfield(3, "t") + vfield(4, 2));
}

TEST(ProtocolWire, LiveStreamStartRequestAndReply) {
    PlayLiveStreamURLRequest req;
    req.set_sessionid(99);
    req.set_streamurl("zr://1/2/3");
    req.set_workmode(ZRSConnectionMode_Connect);
    req.set_listenport(10002);
    AppUserInfo* user = req.mutable_userinfo();
    user->set_appusername("u");
    user->set_apptype("Client");
    user->mutable_appverion();  // required, all of its fields optional
    user->set_apppriority(3);
    req.set_reconnect(true);
    req.set_transfertype(0);  // explicitly set: written although it equals the default
    const std::string userBytes = lfield(1, "u") + lfield(4, "Client") + lfield(5, "") + vfield(6, 3);
    expectWire(req, vfield(1, 99) + lfield(2, "zr://1/2/3") + vfield(3, 2) + vfield(5, 10002) +
                        lfield(7, userBytes) + vfield(10, 1) + vfield(11, 0));

    PlayLiveStreamURLResponse reply;
    reply.set_streamurl("zr://1/2/3");
    reply.set_streamsessionid("S-1");
    reply.set_address("127.0.0.1");
    reply.set_port(6000);
    expectWire(reply, lfield(1, "zr://1/2/3") + lfield(2, "S-1") + lfield(3, "127.0.0.1") + vfield(4, 6000));
}

TEST(ProtocolWire, MediaLinkCommandBodies) {
    ZRSShowIdentiyRequest identity;
    identity.set_url("zr://cam");
    identity.set_sessionid("sid");
    identity.set_userid(12);
    identity.set_type(IdentiyType_Source);
    expectWire(identity, lfield(1, "zr://cam") + lfield(2, "sid") + vfield(6, 12) + vfield(7, 1));

    // Request and response number fParam and iparam differently.
    StreamPlayCtrlRequst ctrl;
    ctrl.set_cmd(StreamPlayCmd_Seek);
    ctrl.set_fparam(1.5f);
    ctrl.set_iparam(123456789012ull);
    ctrl.set_seektype(ZRSSeek_ByTime);
    expectWire(ctrl, vfield(1, 3) + ffield(2, 1.5f) + vfield(3, 123456789012ull) + vfield(4, 1));

    StreamPlayCtrlResponse ctrlReply;
    ctrlReply.set_result(true);
    ctrlReply.set_cmd(StreamPlayCmd_Reverse);
    ctrlReply.set_iparam(8);
    ctrlReply.set_fparam(2.0f);
    expectWire(ctrlReply, vfield(1, 1) + vfield(2, 5) + vfield(3, 8) + ffield(4, 2.0f));

    ZrsStatusNotify status;
    status.set_status(ZrsNotifyStatus_Progress);
    status.set_type(ZRSType_ZRS);
    status.mutable_progress()->set_data(0.5f);
    status.set_errorcode(0);
    expectWire(status, vfield(1, 10) + vfield(2, 1) + lfield(3, ffield(1, 0.5f)) + vfield(5, 0));

    ZRSPlayRequest play;
    EXPECT_EQ(serializeMessage(play), "");
}

TEST(ProtocolWire, DefaultsOfUnsetFields) {
    PlayLiveStreamURLRequest req;
    req.set_streamurl("u");
    req.set_workmode(ZRSConnectionMode_Listen);
    // transferType unset: not written, reads 0.
    EXPECT_EQ(serializeMessage(req), lfield(2, "u") + vfield(3, 1));
    EXPECT_FALSE(req.has_transfertype());
    EXPECT_EQ(req.transfertype(), 0u);

    // An unset required enum of a type starting at 1 reads its first value; the message is
    // incomplete all the same.
    PlayLiveStreamURLRequest noMode;
    noMode.set_streamurl("u");
    EXPECT_EQ(noMode.workmode(), ZRSConnectionMode_Listen);
    EXPECT_FALSE(noMode.IsInitialized());
    StreamPlayCtrlRequst noCmd;
    EXPECT_EQ(noCmd.cmd(), StreamPlayCmd_Play);
    EXPECT_EQ(noCmd.seektype(), ZRSSeek_Unknown);
    EXPECT_FALSE(noCmd.IsInitialized());
    Ostrel::Kel::Protocol::GB28181GWPlatformInfo platform;
    EXPECT_EQ(platform.nettype(), Net_Type_Tcp);
    ZrsStatusNotify onlyStatus;
    onlyStatus.set_status(ZrsNotifyStatus_PlayEnd);
    EXPECT_TRUE(onlyStatus.IsInitialized());
    EXPECT_EQ(onlyStatus.type(), ZRSType_KELSdk);
}

TEST(ProtocolWire, EnumValuesOnTheWire) {
    const std::string rest = lfield(3, "zr://alarm") + vfield(4, 1) + vfield(5, 1700000000000ull);
    AlarmMessage alarm;
    // 11 is no AlarmType: the required field stays unset and the parse fails.
    EXPECT_FALSE(parseMessage(&alarm, vfield(1, 1) + vfield(2, 11) + rest));
    ASSERT_TRUE(parseMessage(&alarm, vfield(1, 1) + vfield(2, 99) + rest));
    EXPECT_EQ(alarm.alarmtype(), Alarm_Others);

    // An undeclared value of an optional enum goes to the unknown fields and is sent on.
    const std::string wire = vfield(1, 3) + vfield(2, 7);
    ZrsStatusNotify status;
    ASSERT_TRUE(parseMessage(&status, wire));
    EXPECT_FALSE(status.has_type());
    EXPECT_EQ(serializeMessage(status), wire);

    // A status above 10 fails the notice (field 1 is required).
    EXPECT_FALSE(parseMessage(&status, vfield(1, 11)));

    // Only 0 and 1 are ServiceType values.
    ServiceRegisterRequest reg;
    EXPECT_TRUE(parseMessage(&reg, vfield(1, 1) + vfield(2, 9)));
    EXPECT_EQ(reg.servicetype(), ServiceType_Index);
    EXPECT_FALSE(parseMessage(&reg, vfield(1, 2) + vfield(2, 9)));
}

TEST(ProtocolWire, UnknownFieldNumbersAreKeptAndSentOn) {
    // SetDvsAlarmOutputRequest has fields 1, 2 and 4; a field 3 from a newer peer is kept.
    const std::string wire = vfield(1, 5) + lfield(2, "zr://out/1") + vfield(3, 77) + vfield(4, 1);
    SetDvsAlarmOutputRequest req;
    ASSERT_TRUE(parseMessage(&req, wire));
    EXPECT_EQ(req.userid(), 5u);
    EXPECT_EQ(req.alarmoutputstatus(), 1);
    EXPECT_EQ(req.GetReflection()->GetUnknownFields(req).field_count(), 1);
    // Known fields first, then the kept unknown one.
    EXPECT_EQ(serializeMessage(req), vfield(1, 5) + lfield(2, "zr://out/1") + vfield(4, 1) + vfield(3, 77));
}

TEST(ProtocolWire, RepeatedScalarsAreWrittenUnpacked) {
    LogoutDvsRequest logout;
    logout.add_dvsid(1);
    logout.add_dvsid(300);
    expectWire(logout, vfield(1, 1) + vfield(1, 300));

    DestoryDeviceProcessRequest destroy;
    destroy.set_iswipeall(true);
    EXPECT_EQ(serializeMessage(destroy), vfield(1, 1));
    destroy.add_guid("g1");
    destroy.add_guid("g2");
    expectWire(destroy, vfield(1, 1) + lfield(2, "g1") + lfield(2, "g2"));

    // A packed encoding from a peer is accepted too.
    LogoutDvsRequest packed;
    ASSERT_TRUE(parseMessage(&packed, lfield(1, varint(4) + varint(5))));
    ASSERT_EQ(packed.dvsid_size(), 2);
    EXPECT_EQ(packed.dvsid(1), 5u);
}

TEST(ProtocolWire, RequiredFieldsOfNestedMessagesDecideTheParse) {
    QueryDecoderInfoResponse none;
    EXPECT_TRUE(parseMessage(&none, std::string()));
    EXPECT_EQ(none.infos_size(), 0);

    QueryDecoderInfoResponse reply;
    auto* info = reply.add_infos();
    info->set_id(1);
    info->set_name("h264");
    info->set_decodetype("ffmpeg");
    info->set_decodeversion("1.0");
    info->set_version("1");
    info->set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    info->set_enable(true);
    info->set_path("decoders/ffmpeg");
    info->add_codeids()->set_codeid(96);
    const std::string complete = serializeMessage(reply);
    QueryDecoderInfoResponse back;
    ASSERT_TRUE(parseMessage(&back, complete));
    EXPECT_EQ(back.infos(0).codeids(0).codeid(), 96u);

    info->clear_sha1();
    std::string partial;
    EXPECT_EQ(serializeMessage(reply, &partial), SerializeStatus::Partial);
    EXPECT_FALSE(parseMessage(&back, partial));
    EXPECT_FALSE(back.ParseFromString(partial));

    StreamDisconnectResultNotify notice;
    notice.set_streamurl("u");
    notice.set_errcode(1);
    notice.set_description("d");
    notice.set_streamid("s");
    EXPECT_TRUE(notice.IsInitialized());
    StreamDisconnectResultNotify received;
    EXPECT_TRUE(parseMessage(&received, serializeMessage(notice)));
    // A detail, when present, must carry all its own required fields.
    notice.mutable_usersteals()->set_username("other");
    EXPECT_FALSE(parseMessage(&received, serializeMessage(notice)));
}

TEST(ProtocolWire, StringFieldsAreNotCheckedForUtf8) {
    // The four string fields carry whatever bytes they are given, both ways.
    const std::string notUtf8("\xff\xfe\xc3(", 4);
    StringType value;
    value.set_data(notUtf8);
    expectWire(value, lfield(1, notUtf8));
    StringType back;
    ASSERT_TRUE(parseMessage(&back, lfield(1, notUtf8)));
    EXPECT_EQ(back.data(), notUtf8);
}
