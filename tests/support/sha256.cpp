/*
 * Hashes the bytes in one OpenSSL call and throws if that fails, so no caller gets a partial
 * digest.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

std::string sha256Hex(const uint8_t* data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digestLength * 2);
    for (unsigned int i = 0; i < digestLength; ++i) {
        // High nibble first: 0xA7 becomes "a7", and leading zeros are kept.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}
