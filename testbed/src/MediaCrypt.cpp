/*
 * Encrypts the payload of a media record with AES-128 in counter mode and appends an extension
 * that tells the receiver which key and IV were used. One helper does the cipher work for both the
 * payload and the key check value. The record is changed only after every step that can fail has
 * succeeded.
 */
#include "testbed/MediaCrypt.h"

#include <openssl/evp.h>

#include <memory>

namespace testbed {

namespace {

bool aes(const EVP_CIPHER* cipher, const std::string& key, const unsigned char* iv, const std::string& in,
         std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || key.size() != 16) return false;
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) != 1)
        return false;
    // Without padding, ECB input must be whole 16-byte blocks, while counter mode gives as many
    // bytes as it gets.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    out.assign(in.size() + 16, '\0');
    int n = 0, m = 0;
    if (!in.empty() &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + n, &m) != 1) return false;
    out.resize(size_t(n + m));
    return true;
}

}  // namespace

std::string keyCheck(const std::string& key) {
    std::string out;
    if (!aes(EVP_aes_128_ecb(), key, nullptr, std::string(16, '\0'), out) || out.size() < 8) return std::string();
    return out.substr(0, 8);
}

bool encryptRecord(MediaRecord& r, const StreamKey& key, uint64_t ivSeed) {
    const std::string check = keyCheck(key.key);
    if (check.empty()) return false;
    unsigned char iv[16] = {};
    // The seed fills the first 8 bytes, highest byte first, and the rest start at zero as the
    // block counter: seed 0x0102 gives iv[6] = 1 and iv[7] = 2. Records under one key need
    // different seeds, or their keystreams repeat.
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(ivSeed >> (56 - 8 * i));
    std::string cipherText;
    if (!aes(EVP_aes_128_ctr(), key.key, iv, r.payload, cipherText)) return false;
    std::string keyId = key.keyId.substr(0, 16);
    keyId.resize(16, '\0');
    RecordExtension x;
    x.type = record::kExtEncryption;
    // The value is 42 bytes: algorithm (2, low byte first), key id (16, cut or zero-filled), IV
    // (16) and key check (8).
    x.value.push_back(static_cast<char>(record::kAlgorithmAes128Ctr & 0xFF));
    x.value.push_back(static_cast<char>(record::kAlgorithmAes128Ctr >> 8));
    x.value += keyId;
    x.value.append(reinterpret_cast<const char*>(iv), 16);
    x.value += check;
    r.payload = std::move(cipherText);
    r.extensions.push_back(std::move(x));
    return true;
}

}  // namespace testbed
