/*
 * Pins down the padding, AES, RSA and hex helpers with fixed sizes, known ciphertexts and bad
 * input. Encrypting and decrypting hand back a Result, and a failure is read from ok() being
 * false. The AES tests feed the output of AESEncrypt to AESDecrypt, and the RSA tests do the same
 * with a public and a private PEM. The RSA tests borrow one shared key pair, while a second pair
 * of another size is made just for the mismatch check.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "support/keys.h"

namespace korva::crypto {
namespace {

using testing::KeyPair;
using testing::MakeRsaKeyPair;

// The numbers in the RSA tests hold only for a 2048-bit pair: 256 bytes of ciphertext are 512 hex
// digits, and the longest message is 245 bytes.
const KeyPair& SharedKeys() { return testing::SharedRsaKeyPair(); }

TEST(PaddingTest, AddsOneToSixteenBytes) {
  // The added count is 16 - len % 16, so 17 gives 15. A length that is already a multiple of 16
  // gets a whole extra block, which keeps the padding removable without doubt.
  struct Case {
    size_t len, added;
  } cases[] = {{0, 16}, {1, 15}, {15, 1}, {16, 16}, {17, 15}, {32, 16}};
  for (const Case& c : cases) {
    std::string padded = padding(std::string(c.len, 'a'), 16);
    ASSERT_EQ(padded.size(), c.len + c.added) << c.len;
    // Each added byte holds the number of added bytes: 15 letters get one byte of 1, and 16
    // letters get sixteen bytes of 16.
    for (size_t i = c.len; i < padded.size(); ++i) {
      EXPECT_EQ(static_cast<size_t>(padded[i]), c.added);
    }
  }
}

TEST(AesTest, RoundTripsWithEveryKeySize) {
  for (std::string key : {std::string(16, 'k'), std::string(24, 'k'), std::string(32, 'k')}) {
    // The explicit length matters for the last text: it starts with a zero byte, and a plain C
    // string would stop there and be empty.
    for (std::string plain : {std::string(), std::string("S3v4,-----BEGIN"), std::string(16, 'x'),
                              std::string("\0\1\2", 3)}) {
      Result<std::string> sealed = AESEncrypt(plain, key);
      ASSERT_TRUE(sealed.ok());
      EXPECT_EQ(sealed->size() % 16, 0u);
      // At least one byte of padding is added, so an empty text seals to 16 bytes and the sixteen
      // x's to 32.
      EXPECT_GE(sealed->size(), plain.size() + 1);
      Result<std::string> opened = AESDecrypt(*sealed, key);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(*opened, plain);
    }
  }
}

// With the key as IV the result depends on key and text alone, so it can be compared with fixed
// digits. A change to the IV, the mode or the padding would break these values and the reading of
// data sealed before it.
TEST(AesTest, KnownVectorsUseKeyAsIv) {
  // From `openssl enc -aes-128-cbc` with key and IV both "0123456789abcdef".
  EXPECT_EQ(HexEncode(*AESEncrypt("", "0123456789abcdef")), "ed47fee0545c3fa7dd070d44b86e98d9");
  // Eight bytes of text and eight of padding fill one block, hence 32 hex digits.
  EXPECT_EQ(HexEncode(*AESEncrypt("S3v4,key", "0123456789abcdef")),
            "f83adee9efb27e7337c29d95ce842ead");
}

TEST(AesTest, RejectsBadInput) {
  const std::string key(16, 'k');
  // Ten bytes is none of the AES key sizes 16, 24 and 32.
  EXPECT_FALSE(AESEncrypt("x", std::string(10, 'k')).ok());
  EXPECT_FALSE(AESDecrypt(std::string(16, 'x'), std::string(10, 'k')).ok());
  // Even an empty text seals to one block, so an empty input can't be a ciphertext.
  EXPECT_FALSE(AESDecrypt("", key).ok());
  EXPECT_FALSE(AESDecrypt(std::string(15, 'x'), key).ok());
  // A block whose last plain byte is above its length can't be unpadded.
  std::string block = *AESEncrypt(std::string(15, 'a') + std::string(1, '\x11'), key);
  // The text fills one block and its padding a second. Cutting to 16 bytes drops the padding
  // block, so decryption ends in 0x11, which claims 17 bytes of padding in a 16-byte block.
  EXPECT_FALSE(AESDecrypt(block.substr(0, 16), key).ok());
}

TEST(RsaTest, SealsAndOpens) {
  const KeyPair& kp = SharedKeys();
  Result<std::string> a = RSAEncrypt(kp.public_pem, "secret-key");
  Result<std::string> b = RSAEncrypt(kp.public_pem, "secret-key");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 512u);
  // Encryption is randomised, so sealing the same text twice must not give the same digits.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  Result<std::string> opened = RSADecrypt(kp.private_pem, *a);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "secret-key");
  // Text before the block is skipped and the type line isn't checked.
  std::string relabeled = kp.public_pem;
  // Both strings are ten characters long. Once the first label is replaced, the search from the
  // end finds the one in the closing line, so the two lines still match each other.
  relabeled.replace(relabeled.find("PUBLIC KEY"), 10, "SOME THING");
  relabeled.replace(relabeled.rfind("PUBLIC KEY"), 10, "SOME THING");
  EXPECT_TRUE(RSAEncrypt("leading text\n" + relabeled, "x").ok());
}

TEST(RsaTest, Failures) {
  const KeyPair& kp = SharedKeys();
  EXPECT_FALSE(RSAEncrypt("", "x").ok());
  EXPECT_FALSE(RSAEncrypt("not a key", "x").ok());
  EXPECT_FALSE(RSAEncrypt(kp.private_pem, "x").ok());  // not a public key
  // A 256-byte modulus less the 11 bytes that PKCS #1 v1.5 padding takes leaves 245 bytes, so 246
  // is the first length refused.
  EXPECT_TRUE(RSAEncrypt(kp.public_pem, std::string(245, 'm')).ok());
  EXPECT_FALSE(RSAEncrypt(kp.public_pem, std::string(246, 'm')).ok());

  std::string sealed = *RSAEncrypt(kp.public_pem, "v");
  EXPECT_FALSE(RSADecrypt(kp.private_pem, sealed.substr(1)).ok());  // odd length
  // Swapping two digits for two letters keeps the length at 512, so it is the bad digits that are
  // refused.
  EXPECT_FALSE(RSADecrypt(kp.private_pem, "zz" + sealed.substr(2)).ok());
  // Valid hex of the right length still has to decrypt to a well-formed padded message.
  EXPECT_FALSE(RSADecrypt(kp.private_pem, std::string(512, '0')).ok());
  EXPECT_FALSE(RSADecrypt("", sealed).ok());
  EXPECT_FALSE(RSADecrypt(kp.public_pem, sealed).ok());
  // A 1024-bit key works on 128 bytes and can't open a 256-byte block.
  EXPECT_FALSE(RSADecrypt(MakeRsaKeyPair(1024).private_pem, sealed).ok());
}

TEST(HexTest, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  // Decoding takes upper-case digits too, while encoding writes lower case.
  EXPECT_EQ(*HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_EQ(RandomString(40, "ab").size(), 40u);
}

}  // namespace
}  // namespace korva::crypto
