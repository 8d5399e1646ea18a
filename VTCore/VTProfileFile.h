// The exported site-profile file (".vtsp"): Base64 text, in lines of 72 characters
// joined by CR LF, of an 8-byte header and the payload. The payload is the profile's JSON
// text in UTF-8 (a template) or its AES-256-CBC encryption under the export password.
//
// The format is shared with other installations and kept byte for byte, its weak key
// derivation included: the key and initialisation vector come from the password alone
// (EVP_BytesToKey, MD5, no salt, 10 rounds), so an exported file is only as safe as its
// password is long and unguessable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

class VTProfileFile {
public:
    static constexpr uint8_t kFormatVersion = 1;
    static constexpr size_t kHeaderLength = 8;
    static constexpr size_t kLineLength = 72;
    // The largest file that is read: a profile takes a few KiB.
    static constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

    // The header as it lies at the start of the record.
    struct ProfileFileHeader {
        uint8_t version = kFormatVersion;
        uint8_t encrypted = 0;        // written, not read
        uint8_t encryptedCopy = 0;    // the reader decrypts when it is 1
        uint8_t reserved = 0;
        uint32_t payloadLength = 0;   // little-endian in the file
    };

    // A decoded file. For a version other than 1 only the header's first bytes are
    // meaningful and the payload is empty.
    struct Record {
        ProfileFileHeader header;
        platform::Data payload;
        bool isEncrypted() const { return header.encryptedCopy == 1; }
    };

    // The file text for a JSON text: encrypted under the password unless asTemplate.
    // Nothing when encryption fails.
    static std::optional<std::string> encode(std::string_view json, const std::string& password, bool asTemplate);

    // Reads the file text: Base64 with or without the CR LF line breaks (blanks and tabs
    // are tolerated), then the header and, for version 1, the payload by the header's
    // length. Nothing, with the reason, when the text is not Base64, the record is
    // shorter than its header or its payload.
    static std::optional<Record> decode(std::string_view text, std::string* reason = nullptr);

    // Reads a file from disk (at most kMaxFileSize bytes) and decodes it.
    static std::optional<Record> readFile(const std::string& path, std::string* reason = nullptr);

    // The payload's text: decrypted with the password when the record is encrypted.
    // Nothing, with the reason, when decryption fails or the bytes are not UTF-8.
    static std::optional<std::string> payloadText(const Record& record, const std::string& password,
                                                  std::string* reason = nullptr);

    // One stored password as the JSON text holds it: the upper-case hexadecimal text of
    // its encryption under the export password, and back. Nothing when encryption fails
    // or the text is not such a hexadecimal text, or does not decrypt.
    static std::optional<std::string> encryptPasswordHex(const std::string& password, const std::string& exportPassword);
    static std::optional<std::string> decryptPasswordHex(std::string_view hex, const std::string& exportPassword);
};
