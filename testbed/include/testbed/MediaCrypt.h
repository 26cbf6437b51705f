#pragma once

// Encrypted streams in the player's scheme, written here on its own (not with the player's
// decryption code) so that the two check each other.
//
// A record is encrypted when it carries extension 4 whose value is
//   u16 algorithm (1: AES-128-CTR) | u8 key id[16] | u8 IV[16] | u8 key check[8].
// Only the payload is encrypted: AES-128-CTR under the stream key, the IV as the initial counter
// block (one 128-bit big-endian number). The key check is the first 8 bytes of
// AES-128-ECB(key, 16 zero bytes). Every record has its own IV.

#include <cstdint>
#include <string>

#include "testbed/MediaRecord.h"

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

namespace record {
constexpr uint16_t kExtEncryption = 4;
constexpr uint16_t kAlgorithmAes128Ctr = 1;
}  // namespace record

struct StreamKey {
    std::string key;    // 16 bytes
    std::string keyId;  // 16 bytes (cut or zero-padded to 16)
};

// The first 8 bytes of AES-128-ECB(key, 16 zero bytes); empty for a key that is not 16 bytes.
TESTBED_API std::string keyCheck(const std::string& key);

// Encrypts r's payload in place and adds extension 4. The IV is ivSeed (big-endian) in its first
// 8 bytes and zero in the last 8, so records with different seeds never share counter blocks.
// False (r untouched) for a key that is not 16 bytes.
TESTBED_API bool encryptRecord(MediaRecord& r, const StreamKey& key, uint64_t ivSeed);

}  // namespace testbed
