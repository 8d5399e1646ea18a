/*
 * Encrypts and decrypts with AES-256-CBC, derives keys, computes digests and HMACs and fetches
 * random bytes through OpenSSL. Both cipher directions share aes256Cbc, and the in-memory digests
 * share one helper, while a file range is hashed by its own read loop. Nothing is kept between
 * calls, as OpenSSL contexts live only within one. Failures come back as an empty optional, or as
 * an empty vector from the digest and HMAC functions.
 */
#include "platform/crypto/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace platform::crypto {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes lengths as int: larger inputs go through in chunks.
constexpr size_t kChunk = size_t{1} << 30;

// The output has one block to spare, since padding adds 1 to 16 bytes. Encrypting 20 bytes
// allocates 36; the update writes 16, the final step 16 more, and the result is trimmed to 32.
std::optional<Bytes> aes256Cbc(ByteView key, ByteView iv, ByteView input, bool encrypt) {
    if (key.size() != kAes256KeyLength || iv.size() != kAesBlockLength) return std::nullopt;
    // Empty ciphertext passes this test but fails in the final step, which needs a whole block to
    // take the padding from.
    if (!encrypt && input.size() % kAesBlockLength != 0) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    Bytes out(input.size() + kAesBlockLength);
    size_t written = 0;
    for (size_t done = 0; done < input.size();) {
        size_t chunk = std::min(kChunk, input.size() - done);
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + written, &n, input.data() + done, static_cast<int>(chunk)) != 1)
            return std::nullopt;
        written += static_cast<size_t>(n);
        done += chunk;
    }
    int n = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &n) != 1) {
        // On decryption the updates have already written plaintext here, so it is wiped before the
        // buffer is freed.
        cleanse(out.data(), out.size());
        return std::nullopt;
    }
    written += static_cast<size_t>(n);
    out.resize(written);
    return out;
}

Bytes digest(const EVP_MD* md, ByteView data) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (size_t done = 0; ok && done < data.size();) {
        size_t chunk = std::min(kChunk, data.size() - done);
        ok = EVP_DigestUpdate(ctx, data.data() + done, chunk) == 1;
        done += chunk;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    // Real digests are never empty, so an empty result can only mean failure.
    if (!ok) return {};
    out.resize(length);
    return out;
}

}  // namespace

std::optional<Bytes> aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
    return aes256Cbc(key, iv, plaintext, true);
}

std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    return aes256Cbc(key, iv, ciphertext, false);
}

std::optional<KeyAndIv> bytesToKeyAes256Md5(ByteView password, int iterations) {
    if (iterations < 1 || password.size() > INT_MAX) return std::nullopt;
    KeyAndIv out{Bytes(kAes256KeyLength), Bytes(kAesBlockLength)};
    // The 48 bytes needed take three 16-byte MD5 blocks: two fill the key and the third the
    // vector. The return value is the key length, 32.
    int n = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, password.data(),
                           static_cast<int>(password.size()), iterations, out.key.data(), out.iv.data());
    if (n != static_cast<int>(kAes256KeyLength)) return std::nullopt;
    return out;
}

std::optional<Bytes> randomBytes(size_t count) {
    Bytes out(count);
    for (size_t done = 0; done < count;) {
        size_t chunk = std::min(kChunk, count - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return std::nullopt;
        done += chunk;
    }
    return out;
}

Bytes md5(ByteView data) { return digest(EVP_md5(), data); }

Bytes sha256(ByteView data) { return digest(EVP_sha256(), data); }

Bytes hmacSha256(ByteView key, ByteView data) {
    if (key.size() > INT_MAX) return {};
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
              &length))
        return {};
    out.resize(length);
    return out;
}

std::optional<Bytes> sha256OfFileRange(const std::string& path, uint64_t offset, uint64_t length) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<uint8_t> buffer(1u << 20);
    uint64_t done = 0;
    // A 2.5 MiB range asks for 1, 1 and 0.5 MiB in turn; a short read just advances done by less.
    // A zero length reads nothing and gives the digest of empty input.
    while (ok && done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the range did, which counts as failure like a read
        // error.
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) return std::nullopt;
    out.resize(size);
    return out;
}

void cleanse(void* buffer, size_t length) {
    // Unlike a plain memset before a free, OPENSSL_cleanse is not dropped by the optimiser.
    if (buffer && length) OPENSSL_cleanse(buffer, length);
}

}  // namespace platform::crypto
