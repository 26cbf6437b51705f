#pragma once

// The sender's side of the player's stream encryption, for tests, straight on OpenSSL: AES of
// a whole text with no padding, and the key check of a 16-byte key.

#include <openssl/evp.h>

#include <string>

namespace testcipher {

// `in` encrypted with `cipher` (EVP_aes_128_ctr(), EVP_aes_128_ecb(), ...) under `key` and
// `iv` (empty: none), without padding.
inline std::string aes(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                       const std::string& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                      reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

// The key check of a 16-byte key: the first 8 bytes of 16 zero bytes encrypted with it
// (AES-128-ECB), which is how a stage tells which of its keys a packet was encrypted with.
inline std::string keyCheck(const std::string& key) {
    return aes(EVP_aes_128_ecb(), key, "", std::string(16, '\0')).substr(0, 8);
}

}  // namespace testcipher
