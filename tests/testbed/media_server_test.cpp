// The testbed media server, driven by a raw client written here: plain blocking sockets, records
// built and read with the foundation's record class and command bodies with the generated
// messages, so that the server's own record and wire code is checked against both.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "MessageProtoBufferZRS.pb.h"
#include "testbed/MediaRecord.h"
#include "testbed/MediaServer.h"

using Ostrel::Base::MediaHeader;
using Ostrel::Base::MediaPackage;
namespace proto = Ostrel::Kel::Protocol;
using namespace testbed;

namespace {

// A steady clock, so that a change of the system time cannot shift deadlines or measured spans.
typedef std::chrono::steady_clock Clock;

// A blocking client on loopback that speaks the media link by hand.
class RawClient {
public:
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }

    // A receive buffer of `recvBuffer` bytes (0: the system's) keeps what the server sends
    // beyond it in the server's own queue until this client reads.
    bool connect(int port, int recvBuffer = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        // Set before connect(), because TCP settles the window scaling in the handshake.
        if (recvBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // TCP_NODELAY sends small commands at once instead of holding them back for an
        // acknowledgement.
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    // Loops because send() may take just part of the bytes.
    bool sendBytes(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            // With MSG_NOSIGNAL a link closed by the server makes send() fail; otherwise SIGPIPE
            // would end the whole test program.
            ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // Returns the whole record as it goes on the wire, header included. The body's size is fixed
    // in the constructor, before the body is added.
    static std::string recordBytes(uint8_t frameType, uint8_t codec, uint8_t package, const std::string& body,
                                   uint32_t ts = 0, uint32_t seq = 0) {
        MediaPackage p(frameType, codec, package, static_cast<uint32_t>(body.size()), ts, seq, nullptr);
        if (!body.empty()) p.addFrameData(body.data());
        return std::string(p.getBuffer(), p.size());
    }
    // A command is a record of frame type 15 whose id is split over two header fields: the low
    // byte in the codec, the high byte in the package. 0x1234 becomes codec 0x34 and package 0x12;
    // commandId() puts them together again.
    static std::string commandBytes(int id, const std::string& body) {
        return recordBytes(15, static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), body);
    }
    bool sendCommand(int id, const std::string& body) { return sendBytes(commandBytes(id, body)); }
    // An empty command carries one zero byte.
    bool sendEmptyCommand(int id) { return sendCommand(id, std::string(1, '\0')); }

    // The fixed values here are the ones IdentityIsRecordedAndNeverAnswered expects in the link
    // report, so change both together.
    static std::string identityBody(const std::string& url, const std::string& sid) {
        proto::ZRSShowIdentiyRequest r;
        r.set_url(url);
        r.set_sessionid(sid);
        r.set_appusername("operator");
        r.set_appuserpriority("7");
        r.set_apporganization("org-1");
        r.set_userid(42);
        r.set_type(proto::IdentiyType_Target);
        return r.SerializeAsString();
    }
    bool sendIdentity(const std::string& url, const std::string& sid) {
        return sendCommand(1, identityBody(url, sid));
    }
    // A size of 0 leaves the field out of the message rather than sending a zero.
    bool sendPlay(uint32_t size) {
        proto::ZRSPlayRequest r;
        if (size) r.set_streamsize(size);
        return sendCommand(16, r.SerializeAsString());
    }
    // A negative seek type leaves that field out, for commands that are no seek. The server's
    // answer is command 49.
    bool sendPlayCtrl(int cmd, float fParam, uint64_t iparam, int seekType) {
        proto::StreamPlayCtrlRequst r;
        r.set_cmd(static_cast<proto::StreamPlayCmd>(cmd));
        r.set_fparam(fParam);
        r.set_iparam(iparam);
        if (seekType >= 0) r.set_seektype(static_cast<proto::ZRSSeekType>(seekType));
        return sendCommand(48, r.SerializeAsString());
    }

    // The next whole record, or null when the link closed or nothing came in time. Bytes that
    // do not start a valid header are skipped one by one and counted.
    std::unique_ptr<MediaPackage> next(int timeoutMs = 5000) {
        // The deadline is set once for the whole call, so bytes that trickle in do not extend it.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Records already buffered are served before the socket is read, since one recv() may
            // bring several.
            while (m_buffer.size() >= MediaPackage::HeaderSize) {
                MediaHeader h;
                if (!MediaPackage::peekHeader(m_buffer.data(), m_buffer.size(), h)) {
                    // Dropping a single byte lets a record that starts right behind the junk still
                    // be found; dropping a whole header's length could jump over its start.
                    m_buffer.erase(0, 1);
                    ++m_skipped;
                    continue;
                }
                // The header is good but the record is not all here yet; its bytes stay buffered
                // until more arrive.
                if (m_buffer.size() < h.recordSize) break;
                std::unique_ptr<MediaPackage> p(new MediaPackage(m_buffer.data(), h.recordSize, nullptr));
                m_buffer.erase(0, h.recordSize);
                if (p->isComplete()) return p;
            }
            // Null stands for both a timeout and a closed link; closed() tells them apart. A
            // partial record stays in the buffer for a later call.
            if (!readSome(deadline)) return nullptr;
        }
    }
    // Reads and drops everything until the peer closes; true when it did in time.
    bool waitClosed(int timeoutMs = 5000) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (readSome(deadline)) m_buffer.clear();
        // The loop above also ends when time runs out, so the flag, not the end of the loop, gives
        // the answer.
        return m_closed;
    }
    // Turns true when a read meets the end of the stream, not at the moment the server closes, so
    // a test has to read up to the end first.
    bool closed() const { return m_closed; }
    size_t skipped() const { return m_skipped; }

private:
    // Does one poll and one recv of at most 64 KiB into the buffer. False means the deadline
    // passed, the link closed or an error came.
    bool readSome(Clock::time_point deadline) {
        if (m_closed) return false;
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Must return before poll(), which takes a negative timeout as a wait without end.
        if (left <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // An error such as a reset counts as closed, just like an orderly end.
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    // Bytes received and not yet returned as a record; they may end in the middle of one.
    std::string m_buffer;
    // A total over the life of the link, so tests can compare it with the exact number of bad
    // bytes the server injected.
    size_t m_skipped = 0;
    bool m_closed = false;
};

// The reverse of the split in commandBytes(): the shift binds tighter than the or, so package 0x12
// and codec 0x34 give 0x1234.
int commandId(const MediaPackage& p) { return p.getPackageID() << 8 | p.getCodecID(); }
// Built from pointer and size, so zero bytes inside a payload are kept.
std::string body(const MediaPackage& p) { return std::string(p.getFrameBuffer(), p.getFrameSize()); }
// The frame type has to be checked too, because a media record's codec and package could form the
// same number as a command id.
bool isCommand(const MediaPackage& p, int id) { return p.getFrameType() == 15 && commandId(p) == id; }

// Start codes of an Annex B access unit and the NAL unit types in it.
std::vector<int> nalTypes(const std::string& au) {
    std::vector<int> types;
    // Written as i + 3 < size so that the byte behind the start code exists and an input shorter
    // than four bytes gives no wrap-around. A four-byte start code 00 00 00 01 is found one
    // position later by the same test.
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            // The low five bits of the byte behind the start code are the NAL unit type: 0x67
            // gives 7 (SPS), 0x68 gives 8 (PPS) and 0x65 gives 5 (IDR slice).
            types.push_back(static_cast<unsigned char>(au[i + 3]) & 0x1F);
            // Together with the loop's own step this moves on by three, past the start code.
            i += 2;
        }
    }
    return types;
}
bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Gives each test its own running server, while the encoded stream is made once for the whole
// suite and shared. A test sets a plan, opens a client with open(), and then checks both what the
// client received and what the server's link report says.
class MediaServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        auto c = std::make_shared<StreamContent>();
        // 30 frames with a key frame every 10, 160x120 at 25 fps, so a frame lasts 40 ms. Sequence
        // numbers, time stamps and seek targets in the tests rest on these values.
        ASSERT_TRUE(StreamContent::makeH264(*c, 30, 10, 160, 120, 25, &error)) << error;
        // Stored after the assertion, so a failed generation leaves the shared pointer null.
        s_content = c;
    }
    static void TearDownTestSuite() { s_content.reset(); }

    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // The base for most plans: the content goes out once, and tests then change single fields such
    // as the fault knobs.
    SessionPlan fastLive() {
        SessionPlan s;
        s.content = s_content;
        s.pace = 0;
        s.loop = false;
        return s;
    }
    // A recorded stream, used by the tests of file information, seeking, requested sizes and the
    // end notice.
    SessionPlan file() {
        SessionPlan s;
        s.kind = SessionPlan::File;
        s.content = s_content;
        return s;
    }
    // A client that has shown its identity for the session.
    std::unique_ptr<RawClient> open(const std::string& sid, const std::string& url = "VDR://local/cam/1",
                                    int recvBuffer = 0) {
        // The checks here do not stop the test: a client is returned even if one fails, so the
        // pointer can be used without a null check.
        std::unique_ptr<RawClient> c(new RawClient);
        EXPECT_TRUE(c->connect(server.port(), recvBuffer));
        EXPECT_TRUE(c->sendIdentity(url, sid));
        // Waits until the server has read the identity. Without this a push or a look at the
        // report by session id could come too early and find no link.
        EXPECT_TRUE(server.waitForLink(sid, [](const LinkReport& r) { return r.identified; }));
        return c;
    }
    // Reads media records until n arrived (commands are kept aside).
    std::vector<std::unique_ptr<MediaPackage>> media(RawClient& c, size_t n,
                                                     std::vector<std::unique_ptr<MediaPackage>>* commands = nullptr) {
        // May return fewer than n when the link closes or a record takes too long, so callers
        // check the size. Tests ask for 100 on purpose to read a cut link to its end.
        std::vector<std::unique_ptr<MediaPackage>> out;
        while (out.size() < n) {
            std::unique_ptr<MediaPackage> p = c.next();
            if (!p) break;
            if (p->getFrameType() == 15) {
                // Without a list to put them in, commands are dropped; tests that care about an
                // answer pass a list or call next() themselves.
                if (commands) commands->push_back(std::move(p));
                continue;
            }
            out.push_back(std::move(p));
        }
        return out;
    }

    // Const, because the tests share this one object and a change by one would reach the others.
    static std::shared_ptr<const StreamContent> s_content;
    MediaServer server;
};
std::shared_ptr<const StreamContent> MediaServerTest::s_content;

}  // namespace

// ---- the record code of the testbed against the foundation's -----------------------------

TEST(MediaRecordCode, AgreesWithTheFoundationRecord) {
    // The fields get different values, so that two of them swapped between the implementations
    // would show.
    MediaRecord r;
    r.frameType = record::kKeyFrame;
    r.codecId = 1;
    r.packageId = 2;
    r.timeStamp = 123456;
    r.sequence = 77;
    r.addCodecInfo(1, 32);
    r.addFrameRate(25);
    r.addResolution(1920, 1080);
    r.payload = std::string(1000, 'k');
    const std::string bytes = encodeRecord(r);
    ASSERT_EQ(r.encodedSize(), bytes.size());

    MediaPackage p(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    ASSERT_TRUE(p.isComplete());
    EXPECT_EQ(0, p.getFrameType());
    EXPECT_EQ(1, p.getCodecID());
    EXPECT_EQ(2, p.getPackageID());
    EXPECT_EQ(123456u, p.getTimeStamp());
    EXPECT_EQ(77u, p.getSequence());
    EXPECT_EQ(r.payload, body(p));
    uint16_t v = 0, a = 0, w = 0, h = 0;
    uint8_t fps = 0;
    EXPECT_TRUE(p.getExtraCodecInfo(v, a));
    EXPECT_TRUE(p.getExtraFrameRate(fps));
    EXPECT_TRUE(p.getExtraSolution(w, h));
    EXPECT_EQ(1, v);
    EXPECT_EQ(32, a);
    EXPECT_EQ(25, fps);
    EXPECT_EQ(1920, w);
    EXPECT_EQ(1080, h);

    // And back: a foundation record decodes with the testbed code.
    MediaPackage q(32, 33, 0, 5, 9, 10, nullptr);
    // The payload has the five bytes announced in the constructor above.
    q.addFrameData("abcde");
    q.addExtraFrameRate(12);
    MediaRecord back;
    ASSERT_TRUE(decodeRecord(q.getBuffer(), q.size(), back));
    EXPECT_EQ(32, back.frameType);
    EXPECT_EQ(33, back.codecId);
    EXPECT_EQ(9u, back.timeStamp);
    EXPECT_EQ(10u, back.sequence);
    EXPECT_EQ("abcde", back.payload);
    uint8_t f2 = 0;
    EXPECT_TRUE(back.frameRate(f2));
    EXPECT_EQ(12, f2);

    // Both bytes of the id are non-zero and differ, so a lost or swapped half would be noticed.
    EXPECT_EQ(0x1234, MediaRecord::command(0x1234, "").commandId());
}

// Checks the testbed's header test and the foundation's on the same damaged headers, then the
// reader's way back to the next good record.
TEST(MediaRecordCode, HeaderChecksAndResync) {
    const std::string good = encodeRecord(MediaRecord::command(36, "xyz"));
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"magic", 0, 0xA4},        {"magic2", 1, 0x5B},  {"version", 2, 2},
        {"E not a multiple of 4", 6, 2}, {"S mismatch", 20, 0x7F},
    };
    uint32_t size = 0;
    ASSERT_TRUE(checkRecordHeader(reinterpret_cast<const uint8_t*>(good.data()), size));
    EXPECT_EQ(good.size(), size);
    for (const Case& c : cases) {
        // Each case damages one byte of a fresh copy, so a refusal belongs to the rule it names.
        std::string bad = good;
        bad[c.offset] = static_cast<char>(c.value);
        EXPECT_FALSE(checkRecordHeader(reinterpret_cast<const uint8_t*>(bad.data()), size)) << c.name;
        EXPECT_FALSE(MediaPackage::peekHeader(bad.data(), bad.size())) << c.name;
    }
    // S above 16 MiB with a consistent F.
    std::string big = good;
    // F is 16777217 and S is 16777241. S equals F plus 24 as it should, so the size limit alone
    // can be the reason for the refusal.
    const uint32_t f = (16u << 20) + 1, s = f + 24;
    std::memcpy(&big[8], &f, 4);
    std::memcpy(&big[20], &s, 4);
    EXPECT_FALSE(checkRecordHeader(reinterpret_cast<const uint8_t*>(big.data()), size));

    // The reader skips garbage byte by byte and takes records fed one byte at a time.
    RecordReader reader;
    // The length 5 is given explicitly. The junk holds the two magic bytes followed by a wrong
    // version, so the reader must also recover from a false start.
    const std::string stream = std::string("\x01\x02\xA5\x5A\x09", 5) + good + std::string(7, 'g') + good;
    std::vector<MediaRecord> got;
    // Feeding single bytes makes each header and body arrive in pieces, which tests that the
    // reader waits for the rest.
    for (char ch : stream) {
        reader.feed(&ch, 1);
        MediaRecord r;
        while (reader.next(r)) got.push_back(r);
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(36, got[0].commandId());
    EXPECT_EQ("xyz", got[1].payload);
    // Five junk bytes in front and seven between the two records.
    EXPECT_EQ(12u, reader.skippedBytes());
    EXPECT_EQ(0u, reader.pending());
}

// ---- the server -----------------------------------------------------------------------------

TEST_F(MediaServerTest, TheFirstRecordMustBeTheIdentity) {
    // Keeps the case that sends nothing short, as it ends when this time runs out.
    server.setIdentityTimeoutMs(300);
    // The type is a required field, so this message has to be serialised with the Partial call,
    // which accepts a missing one.
    proto::ZRSShowIdentiyRequest noType;
    noType.set_url("u");
    noType.set_sessionid("s");
    struct Case {
        const char* name;
        std::string first;
        const char* reason;
    } cases[] = {
        {"a play command", RawClient::commandBytes(16, ""), "the first record is not the identity"},
        {"a media record", RawClient::recordBytes(0, 1, 0, "frame"), "the first record is not the identity"},
        {"an identity without its required type", RawClient::commandBytes(1, noType.SerializePartialAsString()),
         "the first record is not the identity"},
        {"garbage", std::string(64, 'x'), "bytes before the identity that are no record"},
        {"nothing at all", std::string(), "no identity in time"},
    };
    // Links are reported in the order they were made and stay listed after closing, so a running
    // number finds the link of this case.
    int linkNo = 0;
    for (const Case& c : cases) {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port())) << c.name;
        if (!c.first.empty()) {
            ASSERT_TRUE(client.sendBytes(c.first)) << c.name;
        }
        EXPECT_TRUE(client.waitClosed()) << c.name;
        EXPECT_EQ(0u, client.skipped()) << c.name;
        const int index = linkNo++;
        // The client can see the close before the server has updated its report, hence the wait
        // before the report is read.
        ASSERT_TRUE(server.waitFor([&](const std::vector<LinkReport>& all) {
            return all.size() > size_t(index) && !all[size_t(index)].open;
        })) << c.name;
        LinkReport r = server.links()[size_t(index)];
        EXPECT_FALSE(r.identified) << c.name;
        EXPECT_EQ(c.reason, r.closeReason) << c.name;
        // True for the cases that sent something wrong, false for the silent one: a link with no
        // record at all has no wrong first record.
        EXPECT_EQ(std::string(c.reason) != "no identity in time", r.firstRecordNotIdentity) << c.name;
        EXPECT_TRUE(r.commandsSent.empty()) << c.name;
    }
}

TEST_F(MediaServerTest, IdentityIsRecordedAndNeverAnswered) {
    server.setDefaultPlan(fastLive());
    auto c = open("sid-1", "VDR://local/cam/7");
    // The first thing back is the answer to a query sent after the identity.
    ASSERT_TRUE(c->sendEmptyCommand(37));
    std::unique_ptr<MediaPackage> first = c->next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(isCommand(*first, 38));
    LinkReport r = server.links().at(0);
    EXPECT_EQ("VDR://local/cam/7", r.url);
    EXPECT_EQ("sid-1", r.sessionId);
    EXPECT_EQ("operator", r.appUserName);
    EXPECT_EQ("7", r.appUserPriority);
    EXPECT_EQ("org-1", r.appOrganization);
    EXPECT_EQ(42u, r.userId);
    EXPECT_EQ(0, r.identityType);
    EXPECT_EQ(1, r.identityCount);
    // 38 is the answer to the query; an answer to the identity would stand in front of it.
    EXPECT_EQ(std::vector<uint16_t>{38}, r.commandsSent);
    // A second identity is recorded as a client fault.
    ASSERT_TRUE(c->sendIdentity("VDR://local/cam/7", "sid-1"));
    ASSERT_TRUE(server.waitForLink("sid-1", [](const LinkReport& l) { return l.identityCount == 2; }));
}

TEST_F(MediaServerTest, MediaOnlyAfterPlayAndItIsRealH264) {
    server.setDefaultPlan(fastLive());
    auto c = open("sid-2");
    ASSERT_TRUE(c->sendEmptyCommand(37));
    ASSERT_TRUE(c->sendEmptyCommand(35));
    // Declarators are evaluated from left to right, so `a` holds the earlier record.
    std::unique_ptr<MediaPackage> a = c->next(), b = c->next();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(isCommand(*a, 38));
    EXPECT_TRUE(isCommand(*b, 36));
    EXPECT_EQ(0u, server.links().at(0).mediaRecordsSent);
    EXPECT_FALSE(server.links().at(0).playing);

    ASSERT_TRUE(c->sendPlay(0));
    // The server sends one stream header and then the frames, so n frames make n + 1 records.
    const size_t n = s_content->frames.size();
    auto got = media(*c, n + 1);
    ASSERT_EQ(n + 1, got.size());
    // The stream header: codecs, frame rate, resolution and the parameter sets.
    const MediaPackage& h = *got[0];
    EXPECT_EQ(3, h.getFrameType());
    uint16_t v = 0, au = 0, w = 0, ht = 0;
    uint8_t fps = 0;
    ASSERT_TRUE(h.getExtraCodecInfo(v, au));
    EXPECT_EQ(1, v);
    EXPECT_EQ(32, au);
    ASSERT_TRUE(h.getExtraFrameRate(fps));
    EXPECT_EQ(25, fps);
    ASSERT_TRUE(h.getExtraSolution(w, ht));
    EXPECT_EQ(160, w);
    EXPECT_EQ(120, ht);
    std::vector<int> params = nalTypes(body(h));
    EXPECT_TRUE(has(params, 7) && has(params, 8)) << "SPS and PPS";
    // Then every frame, in order, as generated.
    uint32_t lastTs = 0;
    for (size_t i = 0; i < n; ++i) {
        const MediaPackage& p = *got[i + 1];
        const MediaFrame& f = s_content->frames[i];
        EXPECT_EQ(f.frameType, p.getFrameType()) << i;
        EXPECT_EQ(1, p.getCodecID()) << i;
        EXPECT_EQ(f.data, body(p)) << i;
        // The header takes the first sequence number and the frames follow without a gap: frame i
        // has the header's number plus i + 1.
        EXPECT_EQ(h.getSequence() + i + 1, p.getSequence()) << i;
        EXPECT_GE(p.getTimeStamp(), lastTs) << i;
        lastTs = p.getTimeStamp();
        if (f.frameType == 0) {
            EXPECT_TRUE(p.getExtraFrameRate(fps)) << i;
            EXPECT_TRUE(has(nalTypes(body(p)), 5)) << "key frame " << i << " holds an IDR slice";
        }
    }
    EXPECT_EQ(0, got[1]->getFrameType());
    // At 25 fps a frame lasts 40 ms, so the last of 30 frames is stamped 40 * 29 = 1160.
    EXPECT_EQ(40u * (n - 1), lastTs);
    // Waits for the count, as the client may hold the last record before the server's report
    // includes it.
    ASSERT_TRUE(server.waitForLink("sid-2", [&](const LinkReport& r) { return r.mediaRecordsSent == n + 1; }));
}

// AES-128-CTR written here from the scheme's description, to check the server's records.
std::string aesCtr(const std::string& key, const std::string& iv, const std::string& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP asks for room for up to one block more than the input; the excess is cut off below.
    std::string out(in.size() + 16, '\0');
    int n = 0, m = 0;
    // Counter mode XORs the data with a key stream, so encrypting and decrypting are the same
    // operation.
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                      reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

TEST_F(MediaServerTest, EncryptedPlanEncryptsEveryVideoFrameInThePlayersScheme) {
    SessionPlan s = fastLive();
    auto key = std::make_shared<StreamKey>();
    // 16 characters, the key length of AES-128. The key id is also 16 long, as that is its width
    // in the extension checked below.
    key->key = "0123456789abcdef";
    key->keyId = "camera-key-00042";
    s.encryption = key;
    server.setDefaultPlan(s);
    auto c = open("sid-enc");
    ASSERT_TRUE(c->sendPlay(0));
    const size_t n = s_content->frames.size();
    auto got = media(*c, n + 1);
    ASSERT_EQ(n + 1, got.size());
    MediaRecord header;
    ASSERT_TRUE(decodeRecord(got[0]->getBuffer(), got[0]->size(), header));
    EXPECT_EQ(nullptr, header.extension(record::kExtEncryption)) << "the stream header stays clear";
    // In counter mode the same key and IV give the same key stream, so two frames sharing an IV
    // would reveal the XOR of their contents.
    std::set<std::string> ivs;
    for (size_t i = 0; i < n; ++i) {
        MediaRecord r;
        ASSERT_TRUE(decodeRecord(got[i + 1]->getBuffer(), got[i + 1]->size(), r)) << i;
        const std::string* x = r.extension(record::kExtEncryption);
        ASSERT_NE(nullptr, x) << i;
        // 2 bytes of prefix, 16 of key id, 16 of IV and 8 of key check make 42; the substr()
        // offsets 2, 18 and 34 below follow from that.
        ASSERT_EQ(42u, x->size()) << i;
        // The length is given because the second byte is zero and would end a plain C string.
        EXPECT_EQ(std::string("\x01\x00", 2), x->substr(0, 2)) << i;
        EXPECT_EQ(key->keyId, x->substr(2, 16)) << i;
        const std::string iv = x->substr(18, 16);
        EXPECT_TRUE(ivs.insert(iv).second) << "IV used twice at " << i;
        EXPECT_EQ(keyCheck(key->key), x->substr(34, 8)) << i;
        // Shows that the payload was changed at all; the next check shows that it decrypts to the
        // original.
        EXPECT_NE(s_content->frames[i].data, r.payload) << i;
        EXPECT_EQ(s_content->frames[i].data, aesCtr(key->key, iv, r.payload)) << i;
    }
}

TEST_F(MediaServerTest, LiveIsPacedByTimeStampsAndLoops) {
    SessionPlan s = fastLive();
    s.pace = 4.0;  // four times real time: 10 ms a frame
    s.loop = true;
    server.setDefaultPlan(s);
    auto c = open("sid-3");
    // Taken before the play request, so the span covers the whole delivery.
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(c->sendPlay(0));
    const size_t n = s_content->frames.size();
    auto got = media(*c, n + 6);  // header, all frames, then the loop's first frames
    const auto elapsed = Clock::now() - t0;
    ASSERT_EQ(n + 6, got.size());
    // With n = 30 the bound is 10 * 33 * 9 / 10 = 297 ms, a little under the time the paced frames
    // need. There is no upper bound, as a busy machine may be slower.
    EXPECT_GE(elapsed, std::chrono::milliseconds(10 * (n + 3) * 9 / 10));
    // Looping goes on from a key frame with rising time stamps.
    const MediaPackage& wrapped = *got[n + 1];
    EXPECT_EQ(0, wrapped.getFrameType());
    EXPECT_EQ(s_content->durationMs(), wrapped.getTimeStamp());
    // The numbers run on over the wrap, and no second stream header comes in between.
    EXPECT_EQ(got[n]->getSequence() + 1, wrapped.getSequence());
}

TEST_F(MediaServerTest, QueriesAndPlayControlAreAnswered) {
    SessionPlan s = file();
    s.streamMode = 1;
    s.dcName = "H264Dec";
    s.dcVersion = "2.1";
    s.fileName = "cam1.rec";
    s.fileStartTime = "2026-01-02 03:04:05";
    s.fileEndTime = "2026-01-02 03:05:05";
    server.setPlan("sid-4", s);
    auto c = open("sid-4");

    ASSERT_TRUE(c->sendEmptyCommand(35));
    ASSERT_TRUE(c->sendEmptyCommand(37));
    // The answers must come in the order of the queries.
    std::unique_ptr<MediaPackage> fi = c->next(), sm = c->next();
    ASSERT_TRUE(fi && sm);
    ASSERT_TRUE(isCommand(*fi, 36));
    proto::QueryZRSFileInfoResponse info;
    ASSERT_TRUE(info.ParseFromString(body(*fi)));
    EXPECT_EQ("cam1.rec", info.filename());
    EXPECT_EQ(s_content->durationMs(), info.filetotaltime());
    EXPECT_GT(info.filetotalsize(), 0u);
    EXPECT_EQ("2026-01-02 03:04:05", info.filestarttime());
    EXPECT_EQ("2026-01-02 03:05:05", info.fileendtime());
    ASSERT_TRUE(isCommand(*sm, 38));
    proto::QueryStreamModeResponse mode;
    ASSERT_TRUE(mode.ParseFromString(body(*sm)));
    EXPECT_EQ(1u, mode.mode());
    EXPECT_EQ("H264Dec", mode.dcname());
    EXPECT_EQ("2.1", mode.dcversion());

    // The first four fields are sent, and `result` is what the server must answer. A seek type of
    // -1 leaves the field out.
    struct Case {
        int cmd;
        float fParam;
        uint64_t iparam;
        int seekType;
        bool result;
    } cases[] = {
        {3, 0.0f, 50, 2, true},       // seek to the middle
        {1, 0.5f, 0, -1, true},       // half speed
        {1, 0.0f, 0, -1, true},       // pause
        {2, 0.0f, 0, -1, true},       // stop
        {5, 1.0f, 0, -1, false},      // reverse play is not served
        {3, 0.0f, 1000, 1, true},     // seek by time
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(c->sendPlayCtrl(k.cmd, k.fParam, k.iparam, k.seekType));
        // No play request was made on this link, so no media can arrive between a command and its
        // answer.
        std::unique_ptr<MediaPackage> ans = c->next();
        ASSERT_TRUE(ans);
        ASSERT_TRUE(isCommand(*ans, 49)) << k.cmd;
        proto::StreamPlayCtrlResponse resp;
        ASSERT_TRUE(resp.ParseFromString(body(*ans))) << k.cmd;
        // The answer repeats the command and both parameters, also for the one that is refused.
        EXPECT_EQ(k.result, resp.result()) << k.cmd;
        EXPECT_EQ(k.cmd, resp.cmd());
        EXPECT_EQ(k.iparam, resp.iparam());
        EXPECT_FLOAT_EQ(k.fParam, resp.fparam());
    }

    // A server that refuses play control says so.
    SessionPlan refusing = file();
    // A refusal here is a normal answer with result false; staying silent is a separate knob,
    // answerPlayCtrl.
    refusing.playCtrlResult = false;
    server.setPlan("sid-4b", refusing);
    auto d = open("sid-4b");
    ASSERT_TRUE(d->sendPlayCtrl(3, 0, 10, 2));
    std::unique_ptr<MediaPackage> ans = d->next();
    ASSERT_TRUE(ans && isCommand(*ans, 49));
    proto::StreamPlayCtrlResponse resp;
    ASSERT_TRUE(resp.ParseFromString(body(*ans)));
    EXPECT_FALSE(resp.result());
}

TEST_F(MediaServerTest, ASeekByTimeNamesAbsoluteSeconds) {
    // 30 frames at 25 fps, a key frame every 10: 1 s in lies behind the key frame at 800 ms
    // (frame 20, sequence 22; the stream header is 1).
    const uint64_t start = 1465977600;  // 2016-06-15 08:00:00 UTC
    // Frame k has sequence k + 2, because the header is 1 and frame 0 is 2. A seek to 1 s hits
    // frame 25, goes back to key frame 20 and gives 22; a seek to before the start gives frame 0
    // and so 2.
    struct Case {
        const char* name;
        const char* fileStart;
        const char* url;
        uint64_t where;
        uint32_t sequence;
    } cases[] = {
        {"the file's start", "20160615T080000Z", "VDR://local/cam/1", start + 1, 22},
        {"the URL's start", "", "VDR://local/cam/1?starttime=20160615T080000Z&stoptime=20160615T080010Z", start + 1, 22},
        {"before the start: from the start", "20160615T080000Z", "VDR://local/cam/1", start - 5, 2},
        {"no start known: seconds from the start", "", "VDR://local/cam/1", 1, 22},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An id of its own for each case, so that each link gets its own plan.
        const std::string sid = "seek-" + std::to_string(n++);
        SessionPlan s = file();
        s.fileStartTime = k.fileStart;
        server.setPlan(sid, s);
        auto c = open(sid, k.url);
        // Sent before the play request, so the first frame already comes from the new position.
        // The answer is not read here; media() drops it as a command.
        ASSERT_TRUE(c->sendPlayCtrl(3, 0.0f, k.where, 1));
        ASSERT_TRUE(c->sendPlay(0));
        const auto got = media(*c, 2);
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(3, got[0]->getFrameType());
        EXPECT_EQ(0, got[1]->getFrameType());
        EXPECT_EQ(k.sequence, got[1]->getSequence());
    }
}

TEST_F(MediaServerTest, AnswersCanBeLateOrMissing) {
    SessionPlan late = fastLive();
    late.replyDelayMs = 300;
    server.setPlan("late", late);
    SessionPlan mute = fastLive();
    mute.answerQueries = false;
    mute.answerPlayCtrl = false;
    server.setPlan("mute", mute);

    auto c = open("late");
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(c->sendEmptyCommand(37));
    std::unique_ptr<MediaPackage> ans = c->next();
    ASSERT_TRUE(ans && isCommand(*ans, 38));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));

    // Unanswered: the link stays open and the play request after them is served.
    auto d = open("mute");
    ASSERT_TRUE(d->sendEmptyCommand(35));
    ASSERT_TRUE(d->sendEmptyCommand(37));
    ASSERT_TRUE(d->sendPlayCtrl(3, 0, 10, 2));
    ASSERT_TRUE(d->sendPlay(0));
    // A late answer to one of the three commands would show up here as a record of type 15 instead
    // of the stream header.
    std::unique_ptr<MediaPackage> first = d->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(3, first->getFrameType());
    LinkReport r = server.links().back();
    EXPECT_TRUE(r.commandsSent.empty());
    // Two queries, one play control and one play request; the identity is not among them.
    EXPECT_EQ(4u, r.received.size());

    // A delayed answer still pending when the server stops does not hold the stop up.
    ASSERT_TRUE(c->sendEmptyCommand(35));
    ASSERT_TRUE(server.waitForLink("late", [](const LinkReport& l) { return l.received.size() == 2; }));
    // The new delay is meant for the link opened next, under the same session id.
    late.replyDelayMs = 60000;
    server.setPlan("late", late);
    auto e = open("late");
    ASSERT_TRUE(e->sendEmptyCommand(35));
    // Two links now share the id "late", so a wait by id could be met by the older one. The newest
    // link is checked instead: it has received one command when its answer is pending.
    ASSERT_TRUE(server.waitFor([](const std::vector<LinkReport>& all) { return all.back().received.size() == 1; }));
    const Clock::time_point t1 = Clock::now();
    server.stop();
    // Far below the 60 s the pending answer would still take.
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(5));
}

TEST_F(MediaServerTest, RecordedStreamHonoursRequestedSizesAndEnds) {
    SessionPlan s = file();
    s.progressEvery = 10;
    server.setPlan("sid-5", s);
    auto c = open("sid-5");
    // A small request: the server stops once it has sent that much (records go whole).
    ASSERT_TRUE(c->sendPlay(2000));
    ASSERT_TRUE(server.waitForLink("sid-5", [](const LinkReport& r) { return r.mediaBytesSent >= 2000; }));
    // Nothing more goes out until the next request: a query round trip shows it.
    ASSERT_TRUE(c->sendEmptyCommand(37));
    std::vector<std::unique_ptr<MediaPackage>> commands, got;
    // Data on one link stays in order, so the media read before answer 38 is all the server sent
    // for the first request.
    for (;;) {
        std::unique_ptr<MediaPackage> p = c->next();
        ASSERT_TRUE(p);
        if (isCommand(*p, 38)) break;
        got.push_back(std::move(p));
    }
    const LinkReport r1 = server.links().at(0);
    EXPECT_EQ(got.size(), r1.mediaRecordsSent);
    uint64_t before = 0;
    // Adds up all records but the last. That sum has to be below 2000 while the total reaches it:
    // the last record crosses the limit and none follows it.
    for (size_t i = 0; i + 1 < got.size(); ++i) before += got[i]->size();
    EXPECT_LT(before, 2000u) << "no record starts once the requested size has gone";
    EXPECT_GE(r1.mediaBytesSent, 2000u);

    // Ask for the rest: progress notices, then the end of the file, once.
    ASSERT_TRUE(c->sendPlay(1u << 30));
    std::vector<float> progress;
    bool ended = false;
    size_t frames = got.size() - 1;  // without the stream header
    while (!ended) {
        std::unique_ptr<MediaPackage> p = c->next();
        // Also ends the loop when the link closes or falls silent.
        ASSERT_TRUE(p) << "the end-of-file notice never came";
        if (p->getFrameType() != 15) {
            ++frames;
            continue;
        }
        ASSERT_TRUE(isCommand(*p, 34));
        proto::ZrsStatusNotify n;
        ASSERT_TRUE(n.ParseFromString(body(*p)));
        if (n.status() == proto::ZrsNotifyStatus_Progress) progress.push_back(n.progress().data());
        if (n.status() == proto::ZrsNotifyStatus_PlayEnd) ended = true;
    }
    // Counted over both requests, this also shows that no frame was repeated and that the second
    // request brought no second header.
    EXPECT_EQ(s_content->frames.size(), frames);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FLOAT_EQ(100.0f, progress.back());
    const LinkReport r2 = server.links().at(0);
    EXPECT_TRUE(r2.endSent);
    // The extra brackets keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<uint32_t>{2000u, 1u << 30}), r2.playSizes);

    // A seek after the end plays again from a key frame and ends again.
    ASSERT_TRUE(c->sendPlayCtrl(3, 0, 50, 2));
    std::unique_ptr<MediaPackage> ans = c->next();
    ASSERT_TRUE(ans && isCommand(*ans, 49));
    std::unique_ptr<MediaPackage> next = c->next();
    ASSERT_TRUE(next);
    // A key frame comes straight after the answer: no new play request was needed and no header is
    // sent again.
    EXPECT_EQ(0, next->getFrameType());
    ASSERT_TRUE(server.waitForLink("sid-5", [](const LinkReport& r) { return r.endSent; }));
}

TEST_F(MediaServerTest, RecordsWhatTheClientSent) {
    server.setDefaultPlan(fastLive());
    auto c = open("sid-6");
    proto::ZRSStopNotify stop;
    stop.set_sendertype(proto::ZRSType_KELSdk);
    ASSERT_TRUE(c->sendEmptyCommand(42));
    ASSERT_TRUE(c->sendBytes(RawClient::recordBytes(32, 33, 0, std::string(640, 'a'), 80, 3)));
    ASSERT_TRUE(c->sendCommand(18, stop.SerializeAsString()));
    // Three records besides the identity, which is not counted.
    ASSERT_TRUE(server.waitForLink("sid-6", [](const LinkReport& r) { return r.received.size() == 3; }));
    LinkReport r = server.links().at(0);
    EXPECT_EQ(15, r.received[0].frameType);
    EXPECT_EQ(42, r.received[0].commandId);
    // The placeholder byte of an empty command is recorded as it came, not turned into an empty
    // payload.
    EXPECT_EQ(std::string(1, '\0'), r.received[0].payload);
    EXPECT_EQ(32, r.received[1].frameType);
    EXPECT_EQ(std::string(640, 'a'), r.received[1].payload);
    EXPECT_EQ(80u, r.received[1].timeStamp);
    EXPECT_EQ(3u, r.received[1].sequence);
    ASSERT_EQ(1u, r.commands(18).size());
    proto::ZRSStopNotify back;
    ASSERT_TRUE(back.ParseFromString(r.commands(18)[0].payload));
    EXPECT_EQ(proto::ZRSType_KELSdk, back.sendertype());
    EXPECT_EQ(0u, r.invalidBytes);
}

TEST_F(MediaServerTest, PushesNotices) {
    server.setDefaultPlan(fastLive());
    auto c = open("sid-7");
    auto other = open("sid-8");
    // The push calls return the number of links they reached.
    EXPECT_EQ(1, server.pushStatus("sid-7", 3, 12291, "MediaDock zrs与视频源链路断开"));
    EXPECT_EQ(1, server.pushFlag("sid-7", 10, 0, ""));
    EXPECT_EQ(0, server.pushStatus("nobody", 3, 1, "x"));
    // An empty session id addresses all open links, here both clients.
    EXPECT_EQ(2, server.pushStatus("", 10, 0, "", 42.5f));
    std::unique_ptr<MediaPackage> s = c->next(), f = c->next(), p = c->next();
    ASSERT_TRUE(s && f && p);
    ASSERT_TRUE(isCommand(*s, 34));
    proto::ZrsStatusNotify n;
    ASSERT_TRUE(n.ParseFromString(body(*s)));
    EXPECT_EQ(proto::ZrsNotifyStatus_DisConnected, n.status());
    EXPECT_EQ(12291u, n.errorcode());
    EXPECT_EQ("MediaDock zrs与视频源链路断开", n.errorinfo());
    EXPECT_FALSE(n.has_type());
    EXPECT_TRUE(isCommand(*f, 43));
    ASSERT_TRUE(isCommand(*p, 34));
    // ParseFromString() clears the message first, so `n` can be used again without leftovers from
    // the first notice.
    ASSERT_TRUE(n.ParseFromString(body(*p)));
    EXPECT_FLOAT_EQ(42.5f, n.progress().data());
    std::unique_ptr<MediaPackage> o = other->next();
    ASSERT_TRUE(o && isCommand(*o, 34));
}

TEST_F(MediaServerTest, UnknownSessionsAreRefusedWhenAsked) {
    server.setRequireKnownSession(true);
    server.setPlan("known", fastLive());
    // Uses the raw client rather than open(), which would expect the server to accept the
    // identity.
    RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.sendIdentity("u", "stranger"));
    // The reason must reach the client before the link is closed.
    std::unique_ptr<MediaPackage> n = c.next();
    ASSERT_TRUE(n && isCommand(*n, 34));
    proto::ZrsStatusNotify s;
    ASSERT_TRUE(s.ParseFromString(body(*n)));
    EXPECT_EQ(3, s.status());
    EXPECT_EQ(12294u, s.errorcode());
    EXPECT_TRUE(c.waitClosed());
    auto k = open("known");
    ASSERT_TRUE(k->sendPlay(0));
    EXPECT_EQ(1u, media(*k, 1).size());
}

TEST_F(MediaServerTest, FaultKnobs) {
    // -1 leaves a knob off. The others count media records with the stream header included, so
    // "cut after 5" means the header and four frames.
    struct Case {
        const char* name;
        int cutAfter, stallAfter, garbageAfter, oversizeAfter;
    } cases[] = {
        {"cut", 5, -1, -1, -1},
        {"stall", -1, 3, -1, -1},
        {"garbage", -1, -1, 2, -1},
        {"oversize", -1, -1, -1, 2},
    };
    for (const Case& k : cases) {
        SessionPlan s = fastLive();
        s.cutAfter = k.cutAfter;
        s.stallAfter = k.stallAfter;
        s.garbageAfter = k.garbageAfter;
        s.oversizeAfter = k.oversizeAfter;
        s.garbageBytes = 1000;
        const std::string sid = std::string("fault-") + k.name;
        server.setPlan(sid, s);
        auto c = open(sid);
        ASSERT_TRUE(c->sendPlay(0));
        if (k.cutAfter >= 0) {
            // The whole stream has 31 records, so asking for 100 ends only when the link does.
            auto got = media(*c, 100);
            EXPECT_EQ(size_t(k.cutAfter), got.size()) << k.name;
            EXPECT_TRUE(c->closed()) << k.name;
            ASSERT_TRUE(server.waitForLink(sid, [](const LinkReport& r) { return !r.open; }));
            EXPECT_EQ("cut by the fault knob", server.links().back().closeReason);
        } else if (k.stallAfter >= 0) {
            auto got = media(*c, size_t(k.stallAfter));
            EXPECT_EQ(size_t(k.stallAfter), got.size());
            // Still answering, but no more media.
            ASSERT_TRUE(c->sendEmptyCommand(37));
            std::unique_ptr<MediaPackage> ans = c->next();
            ASSERT_TRUE(ans && isCommand(*ans, 38)) << k.name;
            EXPECT_EQ(size_t(k.stallAfter), server.links().back().mediaRecordsSent);
            // Lifts the stall, after which media flows again on the same link.
            EXPECT_EQ(1, server.stall(sid, false));
            EXPECT_EQ(1u, media(*c, 1).size());
        } else {
            // The bad bytes come after two records; the stream goes on behind them.
            auto got = media(*c, 6);
            ASSERT_EQ(6u, got.size()) << k.name;
            // The oversize fault puts a bare 24-byte header on the wire. Its size is refused, so
            // the client skips it byte by byte like garbage.
            EXPECT_EQ(k.garbageAfter >= 0 ? 1000u : 24u, c->skipped()) << k.name;
            for (size_t i = 1; i < got.size(); ++i)
                EXPECT_EQ(got[i - 1]->getSequence() + 1, got[i]->getSequence()) << k.name;
        }
    }
}

TEST_F(MediaServerTest, FaultKnobsOnDemand) {
    SessionPlan s = fastLive();
    s.stallAfter = 1;  // keep the link quiet after the stream header
    server.setDefaultPlan(s);
    auto c = open("now");
    ASSERT_TRUE(c->sendPlay(0));
    ASSERT_EQ(1u, media(*c, 1).size());
    // This and the next two calls write to the link at once, whatever the plan says, and return
    // the number of links reached.
    EXPECT_EQ(1, server.sendGarbage("now", 100));
    EXPECT_EQ(1, server.sendOversize("now"));
    EXPECT_EQ(1, server.pushCommand("now", 38, "raw"));
    // Has to pass over the garbage and the oversize header to find the command behind them.
    std::unique_ptr<MediaPackage> p = c->next();
    ASSERT_TRUE(p && isCommand(*p, 38));
    EXPECT_EQ("raw", body(*p));
    // 100 bytes of garbage and the 24 bytes of the oversize header.
    EXPECT_EQ(124u, c->skipped());
    EXPECT_EQ(1, server.cut("now"));
    EXPECT_TRUE(c->waitClosed());
    // The link is gone by now, so there is none left to cut.
    EXPECT_EQ(0, server.cut("now"));
}

TEST_F(MediaServerTest, ACutLinkDeliversAllItWroteThoughThePeerSpeaksAfterTheCut) {
    // The client reads nothing until the server has cut the link, so most of what was written
    // still waits in the server's queue; then it sends a play request, as a client resending
    // one does. A socket closed outright would answer that with a reset and drop the queue.
    SessionPlan s = fastLive();
    s.cutAfter = 12;
    server.setPlan("late-talker", s);
    auto c = open("late-talker", "VDR://local/cam/1", 2048);
    ASSERT_TRUE(c->sendPlay(0));
    // Nothing is read before this point, which leaves the data queued at the moment of the cut.
    ASSERT_TRUE(server.waitForLink("late-talker", [](const LinkReport& r) { return !r.open; }));
    EXPECT_EQ(12u, server.links().back().mediaRecordsSent);
    ASSERT_TRUE(c->sendPlay(0));
    // Gives a reset, if the server sent one, time to arrive before the reading starts; a later one
    // might go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = media(*c, 100);
    EXPECT_EQ(12u, got.size());
    EXPECT_TRUE(c->closed());
    // An unbroken run of numbers shows that the 12 records are the ones written, with none lost in
    // the middle.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i - 1]->getSequence() + 1, got[i]->getSequence());
}

TEST_F(MediaServerTest, StopClosesEveryLink) {
    server.setDefaultPlan(fastLive());
    auto a = open("a");
    auto b = open("b");
    server.stop();
    EXPECT_TRUE(a->waitClosed());
    EXPECT_TRUE(b->waitClosed());
    EXPECT_FALSE(server.running());
    // The reports outlive the stop, so a test can still look at closed links.
    for (const LinkReport& r : server.links()) EXPECT_FALSE(r.open);
    // A push after the stop reaches no link and says so with 0.
    EXPECT_EQ(0, server.pushStatus("", 3, 0, "late"));
}
