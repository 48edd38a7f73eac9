/*
 * Encrypts and decrypts with AES-CBC and RSA through OpenSSL, and supplies hex coding and random
 * strings. The AES functions handle padding themselves and share Cbc, which runs the cipher in
 * either direction; they work on raw bytes. The RSA functions get their key's bytes from PemBlock
 * and carry the ciphertext as hex text. Failures come back as error results, often worded by
 * OpenSslError from the library's queue, but a failing random source ends the process.
 */
#include "common/crypto.h"

#include <memory>
#include <vector>

#include <glog/logging.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace korva::crypto {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so the early returns below release
// their handles. The function is part of the type and takes no space in the pointer.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

std::string OpenSslError(std::string_view what) {
  // Takes the oldest queued error and drops the rest, so that they can't turn up in the message of
  // a later, unrelated failure.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The key's length in bytes alone selects the AES variant; nullptr marks a length that AES doesn't
// have.
const EVP_CIPHER* CipherForKey(size_t len) {
  switch (len) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Runs AES-CBC without OpenSSL's own padding over whole blocks.
Result<std::string> Cbc(std::string_view in, std::string_view key, bool enc) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) {
    return FromError("aes: invalid key size " + std::to_string(key.size()));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Padding is switched off before any data passes because the callers add and strip it. Left on,
  // encryption would produce one more block than `out` has room for.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, k, enc ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return FromError(OpenSslError("aes: init failed"));
  }
  std::string out(in.size(), '\0');
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return FromError(OpenSslError("aes: cipher failed"));
  }
  int tail = 0;
  // With padding off this adds no bytes, but it fails if the input wasn't a whole number of
  // blocks.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return FromError(OpenSslError("aes: cipher failed"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The DER bytes of the first PEM block in `text`, whatever its type line.
Result<std::string> PemBlock(std::string_view text) {
  // The BIO reads `text` in place without a copy, so it must not outlive that memory.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return FromError("failed to parse PEM block containing the key");
  }
  // Copied first, because the three buffers belong to OpenSSL's allocator and are freed right
  // after.
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

}  // namespace

// Adds 1 to block_size bytes, each holding the count, so the last byte says how many to strip. For
// blocks of 16, 5 bytes gain 11 bytes of value 11, and 16 bytes gain a full block of value 16.
// block_size must be 1 to 255: zero would divide by zero and a larger count doesn't fit a byte.
std::string padding(std::string_view data, size_t block_size) {
  size_t n = block_size - data.size() % block_size;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

Result<std::string> AESEncrypt(std::string_view orig_data, std::string_view key) {
  if (CipherForKey(key.size()) == nullptr) {
    return FromError("aes: invalid key size " + std::to_string(key.size()));
  }
  return Cbc(padding(orig_data, 16), key, true);
}

Result<std::string> AESDecrypt(std::string_view crypted, std::string_view key) {
  if (CipherForKey(key.size()) == nullptr) {
    return FromError("aes: invalid key size " + std::to_string(key.size()));
  }
  // Refusing empty input here also keeps the later call of back() valid.
  if (crypted.empty() || crypted.size() % 16 != 0) {
    return FromError("aes: input not a whole number of blocks");
  }
  Result<std::string> plain = Cbc(crypted, key, false);
  if (!plain.ok()) return plain;
  size_t n = static_cast<unsigned char>(plain->back());
  // Without this test the subtraction would wrap around, for example when 16 bytes end in the
  // value 200.
  if (n > plain->size()) return FromError("aes: invalid padding");
  plain->resize(plain->size() - n);
  return plain;
}

Result<std::string> RSAEncrypt(std::string_view public_key_pem, std::string_view msg) {
  Result<std::string> der = PemBlock(public_key_pem);
  if (!der.ok()) return der;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_PUBKEY moves the pointer it is given, hence the separate `p`.
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return FromError(OpenSslError("x509: failed to parse public key"));
  // Comes before the size is used: only for an RSA key is it the length of the modulus.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return FromError("public key is not an RSA key");
  }
  size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // PKCS#1 v1.5 padding needs at least 11 bytes, so a 2048-bit key (256 bytes) takes messages of
  // up to 245.
  if (msg.size() > modulus - 11) {
    return FromError("rsa: message too long for RSA key size");
  }
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return FromError(OpenSslError("rsa: init failed"));
  }
  std::string out(modulus, '\0');
  size_t out_len = out.size();
  // out_len goes in as the room available and comes back as the length written.
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return FromError(OpenSslError("rsa: encryption failed"));
  }
  out.resize(out_len);
  return HexEncode(out);
}

Result<std::string> RSADecrypt(std::string_view private_key_pem, std::string_view cipher_hex) {
  PKey key;
  Result<std::string> der = PemBlock(private_key_pem);
  if (der.ok()) {
    EVP_PKEY* raw = nullptr;
    // Asks for the key type's own structure, which for RSA is PKCS#1.
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    size_t len = der->size();
    if (dctx != nullptr && OSSL_DECODER_from_data(dctx, &p, &len) == 1) {
      // From here `key` owns what the decoder allocated; the decoder context is freed separately
      // on either outcome.
      key.reset(raw);
    }
    OSSL_DECODER_CTX_free(dctx);
  }
  if (!key) {
    std::string why = der.ok() ? OpenSslError("x509: failed to parse PKCS#1 private key")
                               : der.error().Errmsg;
    LOG(ERROR) << "[x509 parse private key error: " << why << "]";
    return FromError(why);
  }
  Result<std::string> cipher = HexDecode(cipher_hex);
  if (!cipher.ok()) {
    LOG(ERROR) << "[hex decode from string error: " << cipher.error().Errmsg << "]";
    return cipher;
  }
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The plain text is shorter than the modulus, so this is room enough; the real length is known
  // only after decryption.
  std::string out(static_cast<size_t>(EVP_PKEY_get_size(key.get())), '\0');
  size_t out_len = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len,
                       reinterpret_cast<const unsigned char*>(cipher->data()),
                       cipher->size()) != 1) {
    std::string why = OpenSslError("rsa: decryption error");
    LOG(ERROR) << "[rsa decrypt error: " << why << "]";
    return FromError(why);
  }
  out.resize(out_len);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading the bytes as unsigned keeps the table index from going negative for values of 0x80 and
  // above.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return FromError("hex: invalid byte at offset " + std::to_string(bad));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The leftover digit is checked before the length is blamed: "abz" reports offset 2, "abc"
  // reports an odd length.
  if (hex.size() % 2 != 0) {
    if (nibble(hex.back()) < 0) {
      return FromError("hex: invalid byte at offset " + std::to_string(hex.size() - 1));
    }
    return FromError("hex: odd length hex string");
  }
  return out;
}

// `alphabet` must hold 1 to 256 characters. An empty one divides by zero, and a longer one makes
// the limit 0, so that no byte is ever accepted.
std::string RandomString(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      LOG(FATAL) << "no cryptographic random source";
    }
    for (unsigned char b : buf) {
      // With 62 characters the limit is 256 - 8 = 248: bytes 0 to 247 cover each character four
      // times, and 248 to 255 are dropped, since they would favour the first eight.
      if (b < limit && out.size() < n) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

}  // namespace korva::crypto
