/*
 * Decrypts records in place on the caller's thread and hands them to the connected pin. receive()
 * passes the encryption extension and payload to decipher(), which lets clear records through,
 * asks the application for a key through the decrypt callback when it has none, and tests a new
 * key against the check value in the record before using it. Records that cannot be decrypted are
 * dropped and answered with FILTER_OK. One mutex guards the key state and another the cipher
 * context, while the gate lets stop() wait for receive() calls in progress.
 */
#include "Stages/DecipherStage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "Base/Log.h"
#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

namespace {

// What follows the two-byte algorithm number: key id, IV and key check, in this order.
constexpr int kInfoSize = DecipherStage::kKeyIdSize + DecipherStage::kIvSize +
                          DecipherStage::kKeyCheckSize;

// Little-endian: the bytes 34 12 give 0x1234.
uint16_t rd16(const char* p) {
    return uint16_t(uint8_t(p[0]) | uint16_t(uint8_t(p[1])) << 8);
}

// First 8 bytes of AES-128-ECB(key, zero block).
bool keyCheckOf(const uint8_t* key, uint8_t* check) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    uint8_t zero[16] = {};
    uint8_t out[32] = {};
    int n = 0;
    // With padding off, one 16-byte block gives exactly 16 bytes; the first kKeyCheckSize of them
    // are the check.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, zero, sizeof zero) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) std::memcpy(check, out, DecipherStage::kKeyCheckSize);
    OPENSSL_cleanse(out, sizeof out);
    return ok;
}

}  // namespace

struct DecipherStage::Impl {
    explicit Impl(DecipherStage* self)
        : core(self->core()),
          in(createGuidString().c_str(), "DecipherStageInputPin", 0, self),
          out("DecipherStageOutputPin", self) {}

    FilterCore& core;  // the stage's own (FilterBase), which outlives this
    InputPin in;
    LivePin out;
    CallGate gate;

    std::mutex mutex;  // key state and callbacks
    bool haveKey = false;
    uint8_t key[kKeySize] = {};
    uint8_t keyCheck[kKeyCheckSize] = {};
    // The key in use matched the check of a record with the current key id; cleared when either
    // changes.
    bool verified = false;
    bool announced = false;  // MESSAGE_DECRYPTED sent for the key in use
    bool haveKeyId = false;
    uint8_t keyId[kKeyIdSize] = {};
    // One request is sent per run of records with the same key id.
    bool noticeSent = false;
    bool loggedUnknown = false;
    Base::Function1<void, Message> messageCallback;
    DecryptCallback decryptCallback = nullptr;
    int channel = -1;
    void* user = nullptr;

    std::mutex cipherMutex;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();

    std::atomic<uint64_t> decrypted{0};
    std::atomic<uint64_t> dropped{0};

    ~Impl() {
        OPENSSL_cleanse(key, sizeof key);
        if (ctx) EVP_CIPHER_CTX_free(ctx);
    }

    // CTR mode XORs the data with a key stream, so the encrypt calls also decrypt, and the output
    // may overwrite the input. Setting key and IV anew for each record makes it independent of the
    // ones before, so a lost record does no harm to the next. cipherMutex is needed because
    // receive() may run on several threads with the one context.
    bool decrypt(const uint8_t* k, const uint8_t* iv, char* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(cipherMutex);
        if (!ctx) return false;
        int n = 0;
        auto* p = reinterpret_cast<unsigned char*>(data);
        if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, k, iv) != 1) return false;
        if (length && (EVP_EncryptUpdate(ctx, p, &n, p, int(length)) != 1 || uint32_t(n) != length))
            return false;
        return true;
    }

    // Without a connected pin the record is deleted and counts as accepted.
    int forward(MediaPackage* p) {
        IInputPin* peer = out.getConnectedPin();
        if (!peer) {
            delete p;
            return FILTER_OK;
        }
        return peer->receive(p);
    }

    Outcome drop() {
        dropped.fetch_add(1);
        return DROP;
    }
};

DecipherStage::DecipherStage() : FilterBase("DecipherStage"), d_(new Impl(this)) {}

DecipherStage::~DecipherStage() {
    stop();
    delete d_;
}

bool DecipherStage::run() {
    if (d_->core.toRunning() == FILTER_STOPPED) d_->gate.open();
    return true;
}

void DecipherStage::stop() {
    d_->core.toStopped();
    d_->gate.close();
}

void DecipherStage::pause() { d_->core.toPaused(); }
void DecipherStage::resume() { d_->core.toResumed(); }

int DecipherStage::receive(MediaPackage* package, char* pinId) {
    if (pinId != d_->in.getId() || !package) {
        delete package;
        return FILTER_REFUSED;
    }
    // Held until return, so it also covers the callbacks and the call downstream.
    GateScope gate(d_->gate);
    if (!gate.in()) {
        delete package;
        return FILTER_REFUSED;
    }
    uint16_t length = 0;
    // Decrypted in place: the extension keeps its size, so nothing moves.
    char* ext = const_cast<char*>(package->getExtension(MediaPackage::ExtEncryption, length));
    if (decipher(ext, length, package->getFrameBuffer(), package->getFrameSize(), package->getSequence(),
                 package->getTimeStamp()) == DROP) {
        delete package;
        return FILTER_OK;
    }
    return d_->forward(package);
}

DecipherStage::Outcome DecipherStage::decipher(char* ext, uint16_t length, char* payload, uint32_t payloadLength,
                                               uint32_t sequence, uint32_t timeStamp) {
    // No extension, one too short for an algorithm number, and the clear mark all mean there is
    // nothing to decrypt.
    if (!ext || length < 2 || rd16(ext) == ALGORITHM_CLEAR) return PASS;
    if (rd16(ext) != ALGORITHM_AES128_CTR || length < 2 + kInfoSize) {
        bool log = false;
        {
            std::lock_guard<std::mutex> lock(d_->mutex);
            log = !d_->loggedUnknown;
            d_->loggedUnknown = true;
        }
        if (log) Base::logerror("DecipherStage: encrypted record of unknown scheme %u, dropped\n", rd16(ext));
        return d_->drop();
    }
    const auto* info = reinterpret_cast<const uint8_t*>(ext + 2);
    const uint8_t* keyId = info;
    const uint8_t* iv = info + kKeyIdSize;
    const uint8_t* check = iv + kIvSize;

    uint8_t key[kKeySize];
    bool decryptIt = false;
    bool notice = false;
    bool succeeded = false;
    bool failed = false;
    ZR_Player_EncryptData data{};
    DecryptCallback decryptCallback = nullptr;
    void* user = nullptr;
    int channel = -1;
    Base::Function1<void, Message> messageCallback;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        // A new key id may mean a new key: the key held is checked again, and a fresh request is
        // allowed if it does not fit.
        if (!d_->haveKeyId || std::memcmp(d_->keyId, keyId, kKeyIdSize) != 0) {
            std::memcpy(d_->keyId, keyId, kKeyIdSize);
            d_->haveKeyId = true;
            d_->noticeSent = false;
            d_->verified = false;
        }
        if (!d_->haveKey) {
            if (!d_->noticeSent) {
                d_->noticeSent = true;
                notice = true;
                data.size = sizeof data;
                data.algorithm = ALGORITHM_AES128_CTR;
                data.keyLength = kKeySize;
                data.keyIdLength = kKeyIdSize;
                std::memcpy(data.keyId, keyId, kKeyIdSize);
                std::memcpy(data.keyCheck, check, kKeyCheckSize);
                data.sequence = sequence;
                data.timeStamp = timeStamp;
                // Callbacks are copied here and called after the lock is released, so they may
                // call setDecryptKey() without a deadlock.
                decryptCallback = d_->decryptCallback;
                user = d_->user;
                channel = d_->channel;
            }
        } else {
            if (!d_->verified) {
                if (std::memcmp(d_->keyCheck, check, kKeyCheckSize) == 0) {
                    d_->verified = true;
                    // A key that also fits a later key id is not announced again; setDecryptKey()
                    // clears the mark.
                    succeeded = !d_->announced;
                    d_->announced = true;
                } else {
                    // A key that does not fit is wiped, so MESSAGE_FAILED comes once per key, and
                    // the records after it are dropped until a new key is set.
                    OPENSSL_cleanse(d_->key, sizeof d_->key);
                    d_->haveKey = false;
                    failed = true;
                }
                messageCallback = d_->messageCallback;
            }
            if (d_->haveKey && d_->verified) {
                // A private copy, so setDecryptKey() on another thread cannot change the key
                // halfway through a record.
                std::memcpy(key, d_->key, sizeof key);
                decryptIt = true;
            }
        }
    }
    if (notice && decryptCallback) decryptCallback(channel, &data, user);
    if (succeeded) messageCallback(MESSAGE_DECRYPTED);
    if (failed) messageCallback(MESSAGE_FAILED);
    // A key set inside the callback serves from the next record; the one that raised the request
    // is dropped.
    if (!decryptIt) return d_->drop();
    const bool ok = d_->decrypt(key, iv, payload, payloadLength);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return d_->drop();
    // Marked clear in place, so that a record offered again is not decrypted twice.
    ext[0] = 0;
    ext[1] = 0;
    d_->decrypted.fetch_add(1);
    return PASS;
}

void DecipherStage::registerMessageCallback(const Base::Function1<void, Message>& callback) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->messageCallback = callback;
}

int DecipherStage::registerDecryptCallback(int channel, DecryptCallback callback, void* user) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->channel = channel;
    d_->decryptCallback = callback;
    d_->user = user;
    return 0;
}

int DecipherStage::setDecryptKey(const char* key, int length) {
    uint8_t check[kKeyCheckSize];
    // Computed outside the lock; a null key or a wrong length never reaches the cipher, since &&
    // stops first.
    const bool usable = key && length == kKeySize && keyCheckOf(reinterpret_cast<const uint8_t*>(key), check);
    std::lock_guard<std::mutex> lock(d_->mutex);
    OPENSSL_cleanse(d_->key, sizeof d_->key);
    if (!usable) {
        // The key in use goes too: nothing is decrypted with a key the caller replaced.
        d_->haveKey = false;
        d_->verified = false;
        d_->announced = false;
        return -1;
    }
    std::memcpy(d_->key, key, kKeySize);
    std::memcpy(d_->keyCheck, check, kKeyCheckSize);
    d_->haveKey = true;
    // The new key proves itself on the next encrypted record, not here.
    d_->verified = false;
    d_->announced = false;
    return 0;
}

IInputPin* DecipherStage::getInputPin() { return &d_->in; }
IOutputPin* DecipherStage::getOutputPin() { return &d_->out; }
uint64_t DecipherStage::decryptedCount() { return d_->decrypted.load(); }
uint64_t DecipherStage::droppedCount() { return d_->dropped.load(); }

}  // namespace Stages
}  // namespace Ostrel
