/*
 * Pins down what stream sinks and channels do when a subclass overrides little or nothing, and
 * that state records keep their details when copied. The calls on partly overridden classes go
 * through base references, so virtual dispatch chooses between the default and the override. No
 * server or session takes part.
 */
#include <gtest/gtest.h>

#include "MediaDock/StreamTypes.h"

using namespace Ostrel::MediaDock;

namespace {

// A sink that takes media only.
class MediaOnly : public StreamCollection {
public:
    // Keeps the bare pointer without owning or reading the package, so a null one is counted as
    // well.
    void streamHandler(const StreamChannel*, const Ostrel::Base::MediaPackage* package) override {
        ++media;
        last = package;
    }
    int media = 0;
    const Ostrel::Base::MediaPackage* last = nullptr;
};

// A channel that answers as a recorded stream would for two of its queries.
class Recorded : public StreamChannel {
public:
    StreamType streamType() override { return StreamType_Playback; }
    StreamState::Stream_State streamState() override { return StreamState::StreamState_Connecting; }
};

}  // namespace

TEST(StreamTypes, ACollectionThatTakesOnlyMediaIgnoresEveryOtherNotice) {
    MediaOnly sink;
    StreamCollection& base = sink;
    Recorded channel;
    // The notices that follow reach the base class defaults, which must accept them without any
    // effect on the sink.
    StreamState state(StreamState::StreamState_Failed, StreamState::StreamStateParam(), "lost");
    base.statusHandler(&channel, state);
    base.cmdSeekAckHandler(&channel, true);
    base.cmdPlayctrlHandler(&channel, Ostrel::Kel::Protocol::StreamPlayCmd_Play, true);
    base.cmdEndOfFileHandler(&channel);
    base.cmdProgressHandler(&channel, 50);
    base.poolCollectionProc();
    EXPECT_EQ(base.Type(), StreamCollection::ColltionType_Direct);
    base.streamHandler(&channel, nullptr);
    // One call in total: the null package was passed on, and none of the other notices was turned
    // into media.
    EXPECT_EQ(sink.media, 1);
}

TEST(StreamTypes, AChannelThatOverridesNothingRefusesEveryOperation) {
    StreamChannel plain;
    // This is -1 read as an unsigned 32-bit number, the code a default operation answers with.
    const uint32_t refused = 4294967295u;
    EXPECT_EQ(plain.start(StreamChannel::StreamMode_Sync).code, refused);
    EXPECT_EQ(plain.stop().code, refused);
    EXPECT_EQ(plain.getStream(0).code, refused);
    EXPECT_EQ(plain.sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeekType(0), 0, 0).code, refused);
    EXPECT_EQ(plain.sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Stop, 1.0f, 0, 0).code, refused);
    // The default result carries a text too, "unknown error", so a refusal can be shown to a user
    // as it is.
    EXPECT_EQ(plain.sendMedia(nullptr).text, "未知错误");
    EXPECT_FALSE(plain.setBrokenPos(0, 0));
    EXPECT_EQ(plain.startTime() + plain.endTime() + plain.fileSize(), 0u);
    EXPECT_EQ(plain.collection(), nullptr);
    EXPECT_EQ(plain.user(), nullptr);
    EXPECT_EQ(plain.streamState(), StreamState::StreamState_None);
    Recorded recorded;
    // Seen through the base, the two overrides answer, in contrast to the plain channel, whose
    // state is None.
    StreamChannel& base = recorded;
    EXPECT_EQ(base.streamType(), StreamChannel::StreamType_Playback);
    EXPECT_EQ(base.streamState(), StreamState::StreamState_Connecting);
}

TEST(StreamTypes, StateRecordsCopyTheirDetails) {
    StreamState::StreamStateParam p;
    EXPECT_EQ(p.resultCode, 0);
    EXPECT_EQ(p.noDataSince, 0u);
    p.resultCode = -402;
    p.resultText = "开始流失败";
    p.userSteals.username = "张三";
    p.userSteals.port = 9000;
    p.serverAddress = "10.0.0.5";
    // The details pass through the constructor, a copy and an assignment. c begins as None, so
    // what it holds at the end can only have come along that path.
    StreamState a(StreamState::StreamState_LiveClosed, p, "taken over");
    StreamState b(a);
    StreamState c;
    EXPECT_EQ(c.streamState(), StreamState::StreamState_None);
    c = b;
    EXPECT_EQ(c.streamState(), StreamState::StreamState_LiveClosed);
    EXPECT_EQ(c.description(), "taken over");
    EXPECT_EQ(c.streamParam().resultText, "开始流失败");
    EXPECT_EQ(c.streamParam().userSteals.username, "张三");
    EXPECT_EQ(c.streamParam().userSteals.port, 9000);
    EXPECT_EQ(c.streamParam().serverAddress, "10.0.0.5");
}
