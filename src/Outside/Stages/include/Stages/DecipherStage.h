#pragma once

// The decryption stage: decrypts the payload of encrypted records on their way from the buffer
// to the demultiplexer or the pacing stage, synchronously on the caller's thread.
//
// The scheme. A record is encrypted when it carries extension 4 whose value is:
//   u16 algorithm (1: AES-128-CTR) | u8 key id[16] | u8 IV[16] | u8 key check[8]
// (40 bytes after the algorithm). The payload (only the payload; header and extensions stay
// clear) is AES-128-CTR under the channel's key with the IV as the initial counter block,
// counted as one 128-bit big-endian number. The key check is the first 8 bytes of
// AES-128-ECB(key, 16 zero bytes): it tells a wrong key from the right one without exposing
// the key. Each record carries its own IV, so every record decrypts alone; a sender must never
// use an IV twice under one key. Records without extension 4, or with algorithm 0, are clear.
// A record decrypted here keeps extension 4 with its algorithm set to 0 (clear), so a record
// offered again after -7 is not decrypted twice.
//
// Flow:
//   - No key yet: the first encrypted record of a key id raises the decryption callback once
//     with a ZR_Player_EncryptData notice naming the key id; encrypted records are dropped
//     (deleted, 0 returned) until a key is set.
//   - setDecryptKey(): the next encrypted record checks the key against its key check. Right
//     key: message 0 (once per key set), then every encrypted record is decrypted and passed on.
//     Wrong key: message 1 (once), the key is forgotten and encrypted records are dropped until
//     another key is set. A record with another key id checks the key again.
//   - A record with an unknown algorithm or a short extension 4 is dropped (it cannot be
//     decoded), with one error log line per stage.
//
// Contract:
//   - receive(): 0 when taken (passed on and accepted, or dropped as above), -4 for a foreign
//     pin, a null record, or while stopped (deleted); otherwise the peer's answer (-7: the
//     caller keeps the record, now decrypted). Without a peer the record is deleted, 0.
//   - Callbacks (messages and the decryption notice) run on the caller of receive(), with no
//     lock of the stage held; they must return quickly and must not stop this stage. The notice
//     is valid only during the call.
//   - stop() waits for receive() calls in flight; after it returns nothing goes downstream.
//   - pause() and resume() only change the state: records are never held here.
//   - Keys are never logged and are wiped from memory when replaced and at destruction.
//
// Thread safety: every call may come from any thread.

#include <cstdint>

#include "Base/Function.h"
#include "Stages/StageTypes.h"

namespace Ostrel {
namespace Stages {

// The encryption notice handed to the player library (280 bytes, little-endian).
struct ZR_Player_EncryptData {
    uint32_t size;           // 280
    uint32_t algorithm;      // 1: AES-128-CTR
    uint32_t keyLength;      // bytes of key the stream needs: 16
    uint32_t keyIdLength;    // bytes of keyId in use: 16
    uint8_t keyId[32];
    uint8_t keyCheck[16];    // 8 bytes in use
    uint32_t sequence;       // sequence number of the record that raised the notice
    uint32_t timeStamp;      // its time stamp, ms
    uint8_t reserved[208];
};
static_assert(sizeof(ZR_Player_EncryptData) == 280, "the notice is 280 bytes");

class STAGES_API DecipherStage : public Kel::Decoder::ISourceFilter,
                                 public Kel::Decoder::ITargetFilter {
public:
    enum Message { MESSAGE_DECRYPTED = 0, MESSAGE_FAILED = 1 };
    enum : uint16_t { ALGORITHM_CLEAR = 0, ALGORITHM_AES128_CTR = 1 };
    static const int kKeyIdSize = 16;
    static const int kIvSize = 16;
    static const int kKeyCheckSize = 8;
    static const int kKeySize = 16;
    typedef int (*DecryptCallback)(int channel, ZR_Player_EncryptData* notice, void* user);

    DecipherStage();
    ~DecipherStage() override;
    DecipherStage(const DecipherStage&) = delete;
    DecipherStage& operator=(const DecipherStage&) = delete;

    char* getGuid() override;
    char* getName() override;
    tagFilterState getState() override;
    bool run() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void clean() override {}

    int receive(MediaPackage* package, char* pinId) override;
    void endOfStream() override {}
    void flush() override {}
    void request(char*) override {}

    void registerMessageCallback(const Base::Function1<void, Message>& callback);
    int registerDecryptCallback(int channel, DecryptCallback callback, void* user);
    // 0, or -1 when key is null or length is not 16.
    int setDecryptKey(const char* key, int length);

    IInputPin* getInputPin();
    IOutputPin* getOutputPin();

    // Records decrypted, and encrypted records dropped (no key, wrong key, unknown scheme).
    uint64_t decryptedCount();
    uint64_t droppedCount();

private:
    struct Impl;
    Impl* d_;
};

}  // namespace Stages
}  // namespace Ostrel
