// Symmetric encryption, digests and random bytes on OpenSSL 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView bytesOf(std::string_view text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

constexpr size_t kAes256KeyLength = 32;
constexpr size_t kAesBlockLength = 16;

// AES-256 in CBC mode with PKCS#7 padding. The key must be 32 bytes and the
// initialisation vector 16 bytes. Encrypting n bytes gives 16 * (n / 16 + 1) bytes.
// Nothing when a length is wrong or, on decryption, the padding does not check out
// (which is what a wrong key usually gives).
std::optional<Bytes> aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// A key and initialisation vector for AES-256-CBC made from a password as
// EVP_BytesToKey makes them with MD5 and no salt: each digest round hashes the previous
// block, the password, and is then re-hashed (iterations - 1) more times.
struct KeyAndIv {
    Bytes key;  // 32 bytes
    Bytes iv;   // 16 bytes
};
std::optional<KeyAndIv> bytesToKeyAes256Md5(ByteView password, int iterations);

// Bytes from the system's cryptographically secure generator; nothing when it fails.
std::optional<Bytes> randomBytes(size_t count);

Bytes md5(ByteView data);
Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

// SHA-256 of length bytes of a file from offset, read in pieces (a part of a large upload
// is never held in memory). Nothing when the file cannot be opened or holds fewer bytes.
std::optional<Bytes> sha256OfFileRange(const std::string& path, uint64_t offset, uint64_t length);

// Overwrites a buffer that held key material.
void cleanse(void* buffer, size_t length);

}  // namespace platform::crypto
