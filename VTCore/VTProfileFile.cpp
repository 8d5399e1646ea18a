/*
 * Packs profile JSON into a binary record, a short header followed by the payload, and writes that
 * as lines of Base64; reading goes the opposite way. readFile loads the text and hands it to
 * decode, which checks the structure without a password, and payloadText then decrypts where the
 * record says so. Failures come back as an empty optional, and the reading methods also fill in
 * reason when the caller passes a pointer. The two password methods use the same key derivation as
 * the payload, but produce and read bare hex without a header.
 */
#include "VTProfileFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VTEncoder.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

namespace {

namespace crypto = platform::crypto;

// Part of the format: another count gives another key, and existing exports would no longer
// decrypt.
constexpr int kKeyRounds = 10;

void setReason(std::string* reason, std::string text) {
    if (reason) *reason = std::move(text);
}

// The key and initialisation vector of the export password, as the format makes them.
std::optional<crypto::KeyAndIv> exportKey(const std::string& password) {
    // Key and vector both follow from the password, so the record carries neither.
    return crypto::bytesToKeyAes256Md5(crypto::bytesOf(password), kKeyRounds);
}

void cleanse(crypto::KeyAndIv& k) {
    crypto::cleanse(k.key.data(), k.key.size());
    crypto::cleanse(k.iv.data(), k.iv.size());
}

std::optional<crypto::Bytes> encryptUnder(const std::string& password, crypto::ByteView plaintext) {
    auto k = exportKey(password);
    if (!k) return std::nullopt;
    auto out = crypto::aes256CbcEncrypt(k->key, k->iv, plaintext);
    // Wiped before out is returned, so the key material is cleared whether or not the cipher
    // succeeded.
    cleanse(*k);
    return out;
}

std::optional<crypto::Bytes> decryptUnder(const std::string& password, crypto::ByteView ciphertext) {
    auto k = exportKey(password);
    if (!k) return std::nullopt;
    auto out = crypto::aes256CbcDecrypt(k->key, k->iv, ciphertext);
    cleanse(*k);
    return out;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> VTProfileFile::encode(std::string_view json, const std::string& password, bool asTemplate) {
    platform::Data payload(json.begin(), json.end());
    if (!asTemplate) {
        auto encrypted = encryptUnder(password, payload);
        // This has to come before the failure check and before payload is overwritten, or the
        // plaintext copy would be left in memory.
        crypto::cleanse(payload.data(), payload.size());
        if (!encrypted) return std::nullopt;
        payload = std::move(*encrypted);
    }
    // The header holds the length in 32 bits; the cast below would cut off a larger size.
    if (payload.size() > UINT32_MAX) return std::nullopt;
    const uint32_t length = static_cast<uint32_t>(payload.size());
    const uint8_t flag = asTemplate ? 0 : 1;
    platform::Data record;
    record.reserve(kHeaderLength + payload.size());
    // The flag is written twice, and the length goes lowest byte first: 300 is 0x12C, so the last
    // four bytes are 2C 01 00 00.
    for (uint8_t byte : {kFormatVersion, flag, flag, uint8_t(0), static_cast<uint8_t>(length),
                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                         static_cast<uint8_t>(length >> 24)})
        record.push_back(byte);
    record.insert(record.end(), payload.begin(), payload.end());

    const std::string base64 = VTEncoder::encode(record);
    std::string text;
    text.reserve(base64.size() + 2 * (base64.size() / kLineLength + 1));
    for (size_t at = 0; at < base64.size(); at += kLineLength) {
        // The break goes in front of each line but the first, so the text does not end with one.
        if (at) text += "\r\n";
        text.append(base64, at, kLineLength);
    }
    return text;
}

std::optional<VTProfileFile::Record> VTProfileFile::decode(std::string_view text, std::string* reason) {
    // The Base64 characters alone; line breaks, blanks and tabs fall away, anything else
    // makes the text unreadable. "=" may only end the text.
    std::string chars;
    chars.reserve(text.size());
    size_t padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
        } else if (!isBase64Char(c) || padding) {
            setReason(reason, "the text is not Base64");
            return std::nullopt;
        }
        chars += c;
    }
    std::optional<platform::Data> bytes;
    // With more than two "=" the decoder is not called, and bytes stays empty for the shared error
    // below.
    if (padding <= 2) bytes = VTEncoder::decode(chars);
    if (!bytes) {
        setReason(reason, "the text is not Base64");
        return std::nullopt;
    }
    // Has to precede the indexed reads of the header, and also keeps the later subtraction of
    // kHeaderLength from wrapping around.
    if (bytes->size() < kHeaderLength) {
        setReason(reason, platform::format("the record is %llu bytes, shorter than its header",
                                           static_cast<unsigned long long>(bytes->size())));
        return std::nullopt;
    }
    Record record;
    const platform::Data& b = *bytes;
    record.header.version = b[0];
    record.header.encrypted = b[1];
    record.header.encryptedCopy = b[2];
    record.header.reserved = b[3];
    // Reverses the byte order of encode: 2C 01 00 00 gives 0x2C + 0x100 = 300. Each byte is
    // widened to unsigned first, because shifting a promoted int by 24 could reach its sign bit.
    record.header.payloadLength = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    // Another version still counts as a result, with the header filled in, the payload empty and
    // reason untouched. Callers must look at header.version before they use the payload.
    if (record.header.version != kFormatVersion) return record;
    if (record.header.payloadLength > b.size() - kHeaderLength) {
        setReason(reason, platform::format("the header gives a payload of %u bytes, the file holds %llu",
                                           record.header.payloadLength,
                                           static_cast<unsigned long long>(b.size() - kHeaderLength)));
        return std::nullopt;
    }
    // Bytes beyond the stated length are dropped: with a length of 300 and 310 bytes after the
    // header, the first 300 are kept.
    record.payload.assign(b.begin() + kHeaderLength, b.begin() + kHeaderLength + record.header.payloadLength);
    return record;
}

std::optional<VTProfileFile::Record> VTProfileFile::readFile(const std::string& path, std::string* reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setReason(reason, platform::format("%@: %@", path, std::strerror(errno)));
        return std::nullopt;
    }
    struct stat st {};
    // A directory can be opened read-only, so it is turned away here. Asking the descriptor and
    // not the path means the check covers the very file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setReason(reason, platform::format("%@ is not a file", path));
        return std::nullopt;
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            setReason(reason, platform::format("%@: %@", path, std::strerror(error)));
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
        // Checked after each chunk, not from the size in st, so a file that grows while being read
        // is also stopped, at most one buffer past the limit.
        if (text.size() > kMaxFileSize) {
            ::close(fd);
            setReason(reason, platform::format("%@ is larger than %llu bytes", path,
                                               static_cast<unsigned long long>(kMaxFileSize)));
            return std::nullopt;
        }
    }
    ::close(fd);
    return decode(text, reason);
}

std::optional<std::string> VTProfileFile::payloadText(const Record& record, const std::string& password,
                                                      std::string* reason) {
    std::string text;
    // For an unencrypted record the password is ignored.
    if (record.isEncrypted()) {
        auto plain = decryptUnder(password, record.payload);
        if (!plain) {
            setReason(reason, "the payload does not decrypt with this password");
            return std::nullopt;
        }
        text.assign(plain->begin(), plain->end());
        // Only this intermediate copy is wiped; the returned text is the caller's to clear.
        crypto::cleanse(plain->data(), plain->size());
    } else {
        text.assign(record.payload.begin(), record.payload.end());
    }
    // This also guards the encrypted case: bytes decrypted under a wrong key seldom form valid
    // UTF-8.
    if (!platform::text::isValidUtf8(text)) {
        crypto::cleanse(text.data(), text.size());
        setReason(reason, "the payload is not UTF-8 text");
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> VTProfileFile::encryptPasswordHex(const std::string& password,
                                                             const std::string& exportPassword) {
    auto encrypted = encryptUnder(exportPassword, crypto::bytesOf(password));
    if (!encrypted) return std::nullopt;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(2 * encrypted->size());
    for (uint8_t byte : *encrypted) {
        // High half first: the byte 0x3F gives 3 and 15, written as "3F".
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

std::optional<std::string> VTProfileFile::decryptPasswordHex(std::string_view hex, const std::string& exportPassword) {
    // The loop reads digits in pairs, so an odd length would take it past the end.
    if (hex.size() % 2 != 0) return std::nullopt;
    crypto::Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
        // Tested before the shift, so the -1 for a character that is no hex digit never gets into
        // a byte. Both cases are accepted: "7f" and "7F" each give 7 * 16 + 15 = 127.
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    auto plain = decryptUnder(exportPassword, bytes);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    crypto::cleanse(plain->data(), plain->size());
    return text;
}
