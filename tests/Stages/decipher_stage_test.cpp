/*
 * Encrypts records as a sender would and checks what a DecipherStage passes on, drops or reports.
 * A record's extension names its key and carries the IV and a key check; the stage asks for a
 * missing key through one callback and reports success or failure of a key through another. The
 * stage works on the caller's thread, so results can be read as soon as a push returns. The later
 * tests also call decipher() directly on raw bytes, without running the stage.
 */
#include "Stages/DecipherStage.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "StageHarness.h"

namespace {

using namespace stagetest;
using Ostrel::Stages::DecipherStage;
using Ostrel::Stages::ZR_Player_EncryptData;

const std::string kKey = "0123456789abcdef";
// Also 16 bytes long, so it is accepted as a key and fails only against a record's key check.
const std::string kWrongKey = "fedcba9876543210";
// Has 17 characters; encrypted() puts just the first 16 in the extension.
const std::string kKeyId = "key-id-0000000001";

// The sender's side of the scheme, written here from its description: payload in AES-128-CTR
// under the key with the record's IV; extension 4 = algorithm 1 | key id | IV | key check.
MediaPackage* encrypted(uint8_t type, uint32_t seq, const std::string& plain,
                        const std::string& keyId = kKeyId) {
    std::string iv(16, '\0');
    // Gives neighbouring records different IVs: record 9 starts at 9 * 31 = 279, which is 23 in a
    // byte, then 30, 37 and so on.
    for (int i = 0; i < 16; ++i) iv[size_t(i)] = char(seq * 31 + uint32_t(i) * 7);
    iv[15] = char(0xFE);  // the counter carries into the byte before within the first blocks
    MediaPackage* p = makeRecord(type, seq * 40, seq, aes(EVP_aes_128_ctr(), kKey, iv, plain));
    // 2 + 16 + 16 + 8 = 42 bytes; a keyId shorter than 16 would shift the IV and the key check.
    // The explicit length 2 keeps the zero byte of the literal.
    std::string ext = std::string("\x01\x00", 2) + keyId.substr(0, 16) + iv + keyCheck(kKey);
    EXPECT_TRUE(p->addExtension(4, ext.data(), uint16_t(ext.size())));
    return p;
}

std::string plainOf(uint32_t seq) {
    // Record 3 has 1003 bytes, so its last cipher block holds just 11, which CTR mode handles
    // without padding. The contents depend on seq too, so one record cannot pass for another.
    std::string s(1000 + seq, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 13 + seq);
    return s;
}

// Filled by the callbacks without a lock, which relies on the stage calling back on the thread
// that pushes.
struct Notices {
    std::vector<ZR_Player_EncryptData> notices;
    std::vector<int> messages;
    std::vector<int> channels;
};

int onNotice(int channel, ZR_Player_EncryptData* data, void* user) {
    auto* n = static_cast<Notices*>(user);
    // Keeps a copy, so the notice can be read after the callback has returned.
    n->notices.push_back(*data);
    n->channels.push_back(channel);
    return 0;
}

struct Decipher {
    Decipher() : h(stage.getInputPin(), stage.getOutputPin()) {
        stage.registerDecryptCallback(3, &onNotice, &seen);
        stage.registerMessageCallback(
            Ostrel::Base::Function1<void, DecipherStage::Message>([this](DecipherStage::Message m) {
                seen.messages.push_back(int(m));
            }));
        stage.run();
    }
    DecipherStage stage;
    Harness h;
    Notices seen;
};

TEST(DecipherStage, RightKeyRestoresThePayloadAfterOneNotice) {
    Decipher d;
    // No key yet: dropped, one notice naming the key id.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, d.h.push(encrypted(i ? 1 : 0, i, plainOf(i))));
    EXPECT_EQ(0u, d.h.down.taken());
    ASSERT_EQ(1u, d.seen.notices.size());
    const ZR_Player_EncryptData& n = d.seen.notices[0];
    EXPECT_EQ(280u, n.size);
    EXPECT_EQ(1u, n.algorithm);
    EXPECT_EQ(16u, n.keyLength);
    EXPECT_EQ(0, std::memcmp(n.keyId, kKeyId.data(), 16));
    EXPECT_EQ(0, std::memcmp(n.keyCheck, keyCheck(kKey).data(), 8));
    EXPECT_EQ(0u, n.sequence);
    EXPECT_EQ(3, d.seen.channels[0]);
    EXPECT_EQ(3u, d.stage.droppedCount());

    ASSERT_EQ(0, d.stage.setDecryptKey(kKey.data(), 16));
    for (uint32_t i = 3; i < 6; ++i) ASSERT_EQ(0, d.h.push(encrypted(1, i, plainOf(i))));
    ASSERT_EQ(0, d.h.push(makeRecord(32, 0, 6, "clear audio")));
    std::vector<Arrival> got = d.h.down.drain();
    ASSERT_EQ(4u, got.size());
    // The output starts with record 3: those dropped earlier were not held back until the key
    // came.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(plainOf(i + 3), got[i].payload);
    EXPECT_EQ("clear audio", got[3].payload);
    EXPECT_EQ(std::vector<int>{0}, d.seen.messages);  // message 0 once
    EXPECT_EQ(1u, d.seen.notices.size());
}

TEST(DecipherStage, WrongKeyFailsOnceAndDropsUntilTheRightKey) {
    Decipher d;
    ASSERT_EQ(0, d.stage.setDecryptKey(kWrongKey.data(), 16));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, d.h.push(encrypted(1, i, plainOf(i))));
    EXPECT_EQ(0u, d.h.down.taken());
    EXPECT_EQ(std::vector<int>{1}, d.seen.messages);  // message 1 once
    ASSERT_EQ(0, d.stage.setDecryptKey(kKey.data(), 16));
    ASSERT_EQ(0, d.h.push(encrypted(1, 3, plainOf(3))));
    auto a = d.h.pull();
    ASSERT_TRUE(a);
    EXPECT_EQ(plainOf(3), a->payload);
    EXPECT_EQ((std::vector<int>{1, 0}), d.seen.messages);
}

TEST(DecipherStage, ARecordOfferedAgainAfterBusyIsNotDecryptedTwice) {
    Decipher d;
    ASSERT_EQ(0, d.stage.setDecryptKey(kKey.data(), 16));
    d.h.down.setBusy(1);
    MediaPackage* p = encrypted(0, 9, plainOf(9));
    // Goes to the pin directly, since push() would delete a record refused with -7. CTR decryption
    // is an XOR with the key stream, so a second pass would turn the plain text back into cipher
    // text.
    ASSERT_EQ(-7, d.stage.getInputPin()->receive(p));  // still ours, decrypted already
    ASSERT_EQ(0, d.stage.getInputPin()->receive(p));
    auto a = d.h.pull();
    ASSERT_TRUE(a);
    EXPECT_EQ(plainOf(9), a->payload);
}

TEST(DecipherStage, UnknownSchemesBadKeysAndStoppedStageAreRefused) {
    Decipher d;
    EXPECT_EQ(-1, d.stage.setDecryptKey(nullptr, 16));
    EXPECT_EQ(-1, d.stage.setDecryptKey(kKey.data(), 15));
    EXPECT_EQ(-1, d.stage.setDecryptKey("0123456789abcdef0123456789abcdef", 32));
    MediaPackage* odd = makeRecord(0, 0, 0, "secret");
    // Has the usual 42 bytes, so its length is not the reason for the drop; the algorithm number 7
    // is.
    const std::string ext = std::string("\x07\x00", 2) + std::string(40, 'z');
    ASSERT_TRUE(odd->addExtension(4, ext.data(), uint16_t(ext.size())));
    EXPECT_EQ(0, d.h.push(odd));
    MediaPackage* shortExt = makeRecord(0, 0, 1, "secret");
    // The right algorithm number, but 4 bytes instead of 42: no room for key id, IV and key check.
    ASSERT_TRUE(shortExt->addExtension(4, "\x01\x00xx", 4));
    EXPECT_EQ(0, d.h.push(shortExt));
    EXPECT_EQ(0u, d.h.down.taken());
    EXPECT_EQ(2u, d.stage.droppedCount());
    d.stage.stop();
    EXPECT_EQ(-4, d.h.push(makeRecord(1, 0, 2, "clear")));
}

TEST(DecipherStage, ANewKeyIdRaisesANewNotice) {
    Decipher d;
    ASSERT_EQ(0, d.h.push(encrypted(0, 0, plainOf(0))));
    // No key is set in this test, so it is the changed key id that brings the second notice.
    ASSERT_EQ(0, d.h.push(encrypted(0, 1, plainOf(1), "another-key-id-2")));
    ASSERT_EQ(2u, d.seen.notices.size());
    EXPECT_EQ(0, std::memcmp(d.seen.notices[1].keyId, "another-key-id-2", 16));
}

// The same flow one record at a time on the caller's thread, for a decoder that holds the
// record's bytes itself: a stage that never runs decrypts a copy of the whole record in place.
TEST(DecipherStage, ARecordsBytesAreDecryptedInPlaceByAStageThatNeverRuns) {
    DecipherStage stage;
    Notices seen;
    stage.registerDecryptCallback(5, &onNotice, &seen);
    stage.registerMessageCallback(Ostrel::Base::Function1<void, DecipherStage::Message>(
        [&seen](DecipherStage::Message m) { seen.messages.push_back(int(m)); }));
    const auto decipher = [&](MediaPackage* p) {
        std::unique_ptr<MediaPackage> owned(p);
        std::vector<char> bytes(p->getBuffer(), p->getBuffer() + p->size());
        uint16_t extLength = 0;
        const char* ext = p->getExtension(4, extLength);
        // Extension and payload are found in the copy by their offset from the start of the
        // record; a record without extension 4 passes a null pointer.
        char* extCopy = ext ? bytes.data() + (ext - p->getBuffer()) : nullptr;
        char* payload = bytes.data() + (p->getFrameBuffer() - p->getBuffer());
        const DecipherStage::Outcome o =
            stage.decipher(extCopy, extLength, payload, p->getFrameSize(), p->getSequence(), p->getTimeStamp());
        return std::make_pair(o, std::string(payload, p->getFrameSize()));
    };
    EXPECT_EQ(DecipherStage::DROP, decipher(encrypted(0, 7, plainOf(7))).first);
    ASSERT_EQ(1u, seen.notices.size());
    EXPECT_EQ(5, seen.channels[0]);
    EXPECT_EQ(7u, seen.notices[0].sequence);
    ASSERT_EQ(0, stage.setDecryptKey(kWrongKey.data(), 16));
    EXPECT_EQ(DecipherStage::DROP, decipher(encrypted(1, 8, plainOf(8))).first);
    EXPECT_EQ(DecipherStage::DROP, decipher(encrypted(1, 9, plainOf(9))).first);
    EXPECT_EQ(std::vector<int>{1}, seen.messages);
    ASSERT_EQ(0, stage.setDecryptKey(kKey.data(), 16));
    for (uint32_t i = 10; i < 13; ++i) {
        const auto got = decipher(encrypted(1, i, plainOf(i)));
        EXPECT_EQ(DecipherStage::PASS, got.first);
        EXPECT_EQ(plainOf(i), got.second);
    }
    EXPECT_EQ((std::vector<int>{1, 0}), seen.messages);
    {
        // A deciphered record is marked clear in place: offered again, its bytes pass as they are.
        std::unique_ptr<MediaPackage> p(encrypted(1, 20, plainOf(20)));
        std::vector<char> bytes(p->getBuffer(), p->getBuffer() + p->size());
        uint16_t extLength = 0;
        char* ext = bytes.data() + (p->getExtension(4, extLength) - p->getBuffer());
        char* payload = bytes.data() + (p->getFrameBuffer() - p->getBuffer());
        ASSERT_EQ(DecipherStage::PASS,
                  stage.decipher(ext, extLength, payload, p->getFrameSize(), p->getSequence(), p->getTimeStamp()));
        // The algorithm number went from 1 to 0 in the caller's bytes, which tells the second call
        // to leave the payload alone.
        EXPECT_EQ(0, ext[0]);
        EXPECT_EQ(0, ext[1]);
        ASSERT_EQ(DecipherStage::PASS,
                  stage.decipher(ext, extLength, payload, p->getFrameSize(), p->getSequence(), p->getTimeStamp()));
        EXPECT_EQ(plainOf(20), std::string(payload, p->getFrameSize())) << "deciphered twice";
    }
    const auto clear = decipher(makeRecord(32, 0, 13, "clear audio"));
    EXPECT_EQ(DecipherStage::PASS, clear.first);
    EXPECT_EQ("clear audio", clear.second);
    EXPECT_EQ(1u, seen.notices.size());
    // Records 10, 11, 12 and 20 make four; the second pass of 20 and the clear record do not
    // count. The three dropped are 7, 8 and 9.
    EXPECT_EQ(4u, stage.decryptedCount());
    EXPECT_EQ(3u, stage.droppedCount());
}

// A key the cipher cannot use (AES-128 takes 16 bytes) is refused and forgets the key in use:
// encrypted records are dropped until a usable key comes, nothing is asked again, and nothing is
// reported here (the caller reports the key as wrong).
TEST(DecipherStage, AKeyTheCipherCannotUseForgetsTheKeyInUse) {
    // As long as the largest length tried, so reading that many bytes stays inside the string.
    const std::string longKey(4096, 'k');
    for (const int length : {0, 1, 15, 17, 1024, 1025, 4096}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        Decipher d;
        // Gets the notice for this key id out first, so the later drops can show that losing the
        // key does not ask again.
        ASSERT_EQ(0, d.h.push(encrypted(0, 0, plainOf(0))));  // asks
        ASSERT_EQ(0, d.stage.setDecryptKey(kKey.data(), 16));
        ASSERT_EQ(0, d.h.push(encrypted(1, 1, plainOf(1))));
        ASSERT_EQ(1u, d.h.down.drain().size());
        EXPECT_EQ(-1, d.stage.setDecryptKey(length ? longKey.data() : nullptr, length));
        for (uint32_t i = 2; i < 5; ++i) ASSERT_EQ(0, d.h.push(encrypted(1, i, plainOf(i))));
        // taken() counts from the start and drain() does not reset it, so the 1 is the record
        // passed under the good key.
        EXPECT_EQ(1u, d.h.down.taken()) << "records deciphered with the key given before";
        EXPECT_EQ(1u, d.seen.notices.size()) << "asked again";
        // A wrong key of 16 bytes leads to message 1, while an unusable length shows just in the
        // answer -1.
        EXPECT_EQ(std::vector<int>{0}, d.seen.messages);
        ASSERT_EQ(0, d.stage.setDecryptKey(kKey.data(), 16));
        ASSERT_EQ(0, d.h.push(encrypted(1, 5, plainOf(5))));
        auto a = d.h.pull();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->payload == plainOf(5)) << "not the record given after the usable key";
    }
}

}  // namespace
