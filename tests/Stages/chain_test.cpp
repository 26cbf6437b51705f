// Stages wired as a channel graph wires them for an encrypted program stream: the buffer, the
// decryption stage spliced in right after it, the demultiplexer, the pacing stage.

#include <openssl/evp.h>

#include "Stages/BufferStage.h"
#include "Stages/DecipherStage.h"
#include "Stages/PSDecoder.h"
#include "Stages/PacingStage.h"
#include "StageHarness.h"

namespace {

using namespace stagetest;
using namespace Ostrel::Stages;

void pair(IOutputPin* out, IInputPin* in) {
    out->connect(in);
    in->setConnectedPin(out);
}

std::string pes(uint8_t id, const std::string& data) {
    std::string h = {char(0x80), char(0x80), 5, 0x21, 0, 1, 0, 1};
    const size_t length = h.size() + data.size();
    return std::string{0, 0, 1, char(id), char(length >> 8), char(length & 0xFF)} + h + data;
}

TEST(StageChain, EncryptedProgramStreamIsDecryptedAheadOfTheDemultiplexer) {
    const std::string key = "0123456789abcdef";
    BufferStage buffer;
    DecipherStage decipher;
    PSDecoder demux;
    PacingStage pacing(true);
    ManualStageClock clock;
    pacing.setClockForTests(&clock);
    Downstream decoder;
    Upstream source;
    source.connectTo(buffer.getInputPin());
    pair(buffer.getOutputPin(), demux.getInputPin());
    pair(demux.getOutputPin(), pacing.getInputPin());
    decoder.attachTo(pacing.getOutputPin());
    decipher.setDecryptKey(key.data(), 16);
    for (IFilter* f : std::initializer_list<IFilter*>{&decipher, &buffer, &demux, &pacing}) f->run();

    const std::string frame0 = std::string("\0\0\0\x01\x65", 5) + std::string(500, 'K');
    const std::string frame1 = std::string("\0\0\0\x01\x41", 5) + std::string(200, 'P');
    auto encrypted = [&](uint8_t type, uint32_t ts, uint32_t seq, const std::string& es) {
        const std::string iv(16, char(seq + 1));
        MediaPackage* p = makeRecord(type, ts, seq, aes(EVP_aes_128_ctr(), key, iv, pes(0xE0, es)), 1, 0x80);
        const std::string ext = std::string("\x01\x00", 2) + std::string(16, 'k') + iv + keyCheck(key);
        EXPECT_TRUE(p->addExtension(4, ext.data(), uint16_t(ext.size())));
        return p;
    };
    // The first key frame shows encryption: the graph splices the decryption stage in between
    // the buffer and the demultiplexer before handing that record to the buffer.
    pair(buffer.getOutputPin(), decipher.getInputPin());
    pair(decipher.getOutputPin(), demux.getInputPin());
    ASSERT_EQ(0, source.push(encrypted(0, 1000, 0, frame0)));
    ASSERT_EQ(0, source.push(encrypted(1, 1040, 1, frame1)));
    ASSERT_TRUE(decoder.waitTaken(1));
    clock.advanceMs(40);
    ASSERT_TRUE(decoder.waitTaken(2));
    std::vector<Arrival> got = decoder.drain();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(frame0, got[0].payload);
    EXPECT_EQ(MediaPackage::FrameKey, got[0].type);
    EXPECT_EQ(frame1, got[1].payload);
    EXPECT_EQ(2u, decipher.decryptedCount());
    // Stopped in the graph's order: no stage calls a stopped one.
    for (IFilter* f : std::initializer_list<IFilter*>{&buffer, &demux, &decipher, &pacing}) f->stop();
}

}  // namespace
