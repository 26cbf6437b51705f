#pragma once

// The decryption stage: decrypts the payload of encrypted records on their way from the buffer
// to the demultiplexer or the pacing stage, synchronously on the caller's thread; and, one record
// at a time through decipher(), those the player library decodes in its own process.
//
// The scheme. A record is encrypted when it carries extension 4 (MediaPackage::ExtEncryption)
// whose value is:
//   u16 algorithm (1: AES-128-CTR) | u8 key id[16] | u8 IV[16] | u8 key check[8]
// (40 bytes after the algorithm). The payload (only the payload; header and extensions stay
// clear) is AES-128-CTR under the channel's key with the IV as the initial counter block,
// counted as one 128-bit big-endian number. The key check is the first 8 bytes of
// AES-128-ECB(key, 16 zero bytes): it tells a wrong key from the right one without exposing
// the key. Each record carries its own IV, so every record decrypts alone; a sender must never
// use an IV twice under one key. Records without it, or with ALGORITHM_CLEAR, are clear. A
// record decrypted here keeps ExtEncryption with its algorithm set to ALGORITHM_CLEAR, so a
// record offered again after FILTER_BUSY is not decrypted twice.
//
// Flow:
//   - No key yet: the first encrypted record of a key id raises the decryption callback once
//     with a ZR_Player_EncryptData notice naming the key id; encrypted records are dropped
//     (deleted, 0 returned) until a key is set.
//   - setDecryptKey() with a key of another length than 16 (or none): the key in use is
//     forgotten, encrypted records are dropped, nothing is asked again nor reported.
//   - setDecryptKey(): the next encrypted record checks the key against its key check. Right
//     key: MESSAGE_DECRYPTED (once per key set), then every encrypted record is decrypted and
//     passed on. Wrong key: MESSAGE_FAILED (once), the key is forgotten and encrypted records are
//     dropped until another key is set. A record with another key id checks the key again.
//   - A record with an unknown algorithm or a short ExtEncryption is dropped (it cannot be
//     decoded), with one error log line per stage.
//
// Contract, beyond the rules of every stage (Stages/StageTypes.h):
//   - receive() passes on the peer's answer for a record it hands on (FILTER_BUSY: the caller
//     keeps the record, now decrypted); FILTER_OK for a record dropped as above, or deleted
//     for want of a peer; FILTER_REFUSED also while stopped.
//   - Callbacks (messages and the decryption notice) run on the caller of receive(), with no
//     lock of the stage held; they must return quickly and must not stop this stage. The notice
//     is valid only during the call.
//   - The stage has no thread: stop() waits for the receive() calls in flight.
//   - pause() and resume() only change the state: records are never held here.
//   - Keys are never logged and are wiped from memory when replaced and at destruction.

#include <cstdint>

#include "Base/Function.h"
#include "PlayWorker/EncryptNotice.h"
#include "Stages/StageTypes.h"

namespace Ostrel {
namespace Stages {

// The encryption notice handed to the player library, declared with the worker's link.
using ::ZR_Player_EncryptData;

class STAGES_API DecipherStage : public FilterBase,
                                 public Kel::Decoder::ISourceFilter,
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

    bool run() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void clean() override {}

    int receive(MediaPackage* package, char* pinId) override;
    void endOfStream() override {}
    void flush() override {}
    void request(char*) override {}

    // One record's decryption, synchronously on the caller's thread: what receive() does to a
    // record before it hands it on, for a caller that decodes records itself (the player
    // library's in-process decoding). `ext` is the record's ExtEncryption value, `length` bytes
    // (null: the record has none), and `payload` its payload, both decrypted in place (the
    // algorithm is set to ALGORITHM_CLEAR); `sequence` and `timeStamp` go into the notice. The
    // flow above holds as for receive(), with its callbacks on this thread; the stage need not
    // run. PASS: the record is clear (it was, or is now); DROP: it cannot be decoded now (no key,
    // wrong key, unknown scheme; counted in droppedCount), and the caller drops it.
    enum Outcome { PASS = 0, DROP = 1 };
    Outcome decipher(char* ext, uint16_t length, char* payload, uint32_t payloadLength, uint32_t sequence,
                     uint32_t timeStamp);

    void registerMessageCallback(const Base::Function1<void, Message>& callback);
    int registerDecryptCallback(int channel, DecryptCallback callback, void* user);
    // 0, or -1 when key is null or length is not 16: a key the cipher cannot use. The key in use
    // is forgotten then too, and encrypted records are dropped until a usable key is set; nothing
    // is asked again for the key id asked for, and nothing is reported here (the caller tells it
    // as a wrong key).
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
