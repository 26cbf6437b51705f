#pragma once

// The encryption notice: the key an encrypted stream needs. The worker's decryption stage fills
// it, the worker hands it to the player library as a 280-byte block of the link's data area
// (PROCESS_COMMAND_ENCRYPT_NOTIFY), and the player library passes it to the application, which
// answers with the key. One declaration for all of them; plain C, so that the player library's
// C header can include it. All fields little-endian.

#include <stdint.h>

typedef struct ZR_Player_EncryptData {
    uint32_t size;          // 280
    uint32_t algorithm;     // 1: AES-128-CTR
    uint32_t keyLength;     // bytes of key the stream needs: 16
    uint32_t keyIdLength;   // bytes of keyId in use: 16
    uint8_t keyId[32];
    uint8_t keyCheck[16];   // 8 bytes in use: first 8 bytes of AES-128-ECB(key, 16 zero bytes)
    uint32_t sequence;      // sequence number of the record that raised the notice
    uint32_t timeStamp;     // its time stamp, ms
    uint8_t reserved[208];
} ZR_Player_EncryptData;

#ifdef __cplusplus
static_assert(sizeof(ZR_Player_EncryptData) == 280, "the notice is 280 bytes");
#else
_Static_assert(sizeof(ZR_Player_EncryptData) == 280, "the notice is 280 bytes");
#endif
