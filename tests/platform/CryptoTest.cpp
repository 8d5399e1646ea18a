/*
 * Checks AES-256-CBC, MD5-based key derivation, digests, HMAC and random bytes against known
 * answers and length rules. Two hex helpers turn the written vectors into bytes and the results
 * back into text, so a mismatch prints readably. Operations that can refuse their input return a
 * result that tests false, and most tests assert it before using the value.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Crypto.h"

namespace crypto = platform::crypto;

namespace {

// Takes two digits at a time, so "0a1b" gives 0x0A, 0x1B. Testing i + 1 leaves out an odd last
// digit and avoids an unsigned underflow on empty input.
crypto::Bytes fromHex(const std::string& hex) {
    crypto::Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high half first and in lower case, as the expected strings are written: 0xAF gives
// digits[10] and digits[15], "af".
std::string toHex(const crypto::Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// AES has 16-byte blocks and CBC needs an IV of exactly one block; AesRefusesBadInput passes 8
// bytes to see that refused.
const crypto::Bytes kZeroIv(16, 0);

}  // namespace

// Vectors made once with the openssl command line, e.g.
//   printf 'fifteen-chars!!' | openssl enc -aes-256-cbc -K <key> -iv 00000000000000000000000000000000
TEST(Crypto, AesKnownAnswers) {
    const crypto::Bytes key = fromHex("00463641334332452d394231442d344535372d384136302d3344324337423945");
    struct Case {
        std::string plaintext;
        std::string ciphertext;
    } cases[] = {
        {"fifteen-chars!!", "984f68a5af74ef0233121c8a5d1cb62e"},
        {"Vantora p\xC3\xA4ss w\xC3\xB6rd", "cccab53fffb031030fc2034a033958b43e1e51ca54756c5f4b5b76d095bb78ed"},
    };
    // The ciphertext is compared with the known answer before decrypting, since a round trip alone
    // would also pass if both directions shared the same mistake. The 15-byte text fills one
    // block; the second has 19 bytes, because its umlauts take two each, and needs two.
    for (const Case& c : cases) {
        auto encrypted = crypto::aes256CbcEncrypt(key, kZeroIv, crypto::bytesOf(c.plaintext));
        ASSERT_TRUE(encrypted) << c.plaintext;
        EXPECT_EQ(toHex(*encrypted), c.ciphertext);
        auto decrypted = crypto::aes256CbcDecrypt(key, kZeroIv, *encrypted);
        ASSERT_TRUE(decrypted);
        EXPECT_EQ(std::string(decrypted->begin(), decrypted->end()), c.plaintext);
    }
}

TEST(Crypto, AesPadsEveryLengthToTheNextWholeBlock) {
    const crypto::Bytes key(32, 7);
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 4096u}) {
        crypto::Bytes plain(n, 'x');
        auto encrypted = crypto::aes256CbcEncrypt(key, kZeroIv, plain);
        ASSERT_TRUE(encrypted);
        // The padding adds 1 to 16 bytes, so a text of whole blocks gains a full extra one: 15
        // bytes become 16, 16 become 32, and an empty text becomes 16.
        EXPECT_EQ(encrypted->size(), 16 * (n / 16 + 1)) << n;
        EXPECT_EQ(crypto::aes256CbcDecrypt(key, kZeroIv, *encrypted), plain) << n;
    }
}

TEST(Crypto, AesRefusesBadInput) {
    const crypto::Bytes key(32, 7);
    auto encrypted = crypto::aes256CbcEncrypt(key, kZeroIv, crypto::bytesOf("some secret text"));
    ASSERT_TRUE(encrypted);

    crypto::Bytes otherKey(32, 8);
    // The 16-byte text encrypts to 32 bytes; with one cut off, 31 is no whole number of blocks.
    crypto::Bytes truncated(encrypted->begin(), encrypted->end() - 1);
    // A wrong key almost always leaves bad padding; with this key and text it does.
    EXPECT_FALSE(crypto::aes256CbcDecrypt(otherKey, kZeroIv, *encrypted));
    EXPECT_FALSE(crypto::aes256CbcDecrypt(key, kZeroIv, truncated));
    // Even an empty text encrypts to one block, so empty ciphertext cannot be a valid message.
    EXPECT_FALSE(crypto::aes256CbcDecrypt(key, kZeroIv, crypto::Bytes()));
    // A 16-byte key would fit AES-128 and must not be accepted here.
    EXPECT_FALSE(crypto::aes256CbcEncrypt(crypto::Bytes(16, 1), kZeroIv, crypto::bytesOf("x")));
    EXPECT_FALSE(crypto::aes256CbcEncrypt(key, crypto::Bytes(8, 0), crypto::bytesOf("x")));
}

// Count 1 from "openssl enc -aes-256-cbc -md md5 -nosalt -k 'export secret' -P"; count 10
// by chaining "openssl dgst -md5 -binary" as EVP_BytesToKey does (the enc command
// cannot set a count without switching to PBKDF2).
TEST(Crypto, BytesToKeyKnownAnswers) {
    struct Case {
        int iterations;
        std::string key, iv;
    } cases[] = {
        {1, "838db6f8a9928d0f870cf07e2dd350a76b072a423dc4e2fdb750c3a71e8db54c", "6cde5d0a5fc6d5fe01ebec420286c647"},
        {10, "ab6d959fde706b6daf0323aaa890e8512f859fbfa05e027f6cadf40773cef70c", "2c854d1b959f79abcc97f75771b0f27f"},
    };
    for (const Case& c : cases) {
        auto derived = crypto::bytesToKeyAes256Md5(crypto::bytesOf("export secret"), c.iterations);
        ASSERT_TRUE(derived);
        EXPECT_EQ(toHex(derived->key), c.key) << c.iterations;
        EXPECT_EQ(toHex(derived->iv), c.iv) << c.iterations;
    }
    // printf 'template' | openssl enc -aes-256-cbc -md md5 -nosalt -k 'export secret'
    auto derived = crypto::bytesToKeyAes256Md5(crypto::bytesOf("export secret"), 1);
    auto encrypted = crypto::aes256CbcEncrypt(derived->key, derived->iv, crypto::bytesOf("template"));
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(toHex(*encrypted), "ad1bf6351038256550e45c81cb715471");
    // A count of zero is refused instead of being treated as one.
    EXPECT_FALSE(crypto::bytesToKeyAes256Md5(crypto::bytesOf("x"), 0));
}

TEST(Crypto, DigestsAndHmac) {
    EXPECT_EQ(toHex(crypto::md5(crypto::bytesOf("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(toHex(crypto::sha256(crypto::bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // printf 'abc' | openssl dgst -sha256 -hmac key
    EXPECT_EQ(toHex(crypto::hmacSha256(crypto::bytesOf("key"), crypto::bytesOf("abc"))),
              "9c196e32dc0175f86f4b1cb89289d6619de6bee699e4c378e68309ed97a1a6ab");
}

TEST(Crypto, RandomBytesHaveTheLengthAskedAndDiffer) {
    auto a = crypto::randomBytes(32);
    auto b = crypto::randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two independent 32-byte draws agree with a chance of 1 in 2^256, so a failure here means the
    // generator repeats itself.
    EXPECT_NE(*a, *b);
    // Asking for no bytes succeeds with an empty value; it is not reported as a failure.
    EXPECT_EQ(crypto::randomBytes(0)->size(), 0u);
}
