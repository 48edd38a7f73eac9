// Sealing of stored credentials: AES-CBC with the key's first 16 bytes as
// IV, RSA PKCS#1 v1.5 with PEM keys, and hexadecimal text forms.
//
// Every operation parses its key again on each call; nothing is cached.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korva::crypto {

// Appends n bytes of value n so that the length becomes a multiple of
// block_size (a full block when it already is one).
std::string padding(std::string_view data, size_t block_size);

Result<std::string> AESEncrypt(std::string_view orig_data, std::string_view key);
Result<std::string> AESDecrypt(std::string_view crypted, std::string_view key);

// Public key: PEM holding a SubjectPublicKeyInfo of an RSA key. Result is
// lowercase hexadecimal.
Result<std::string> RSAEncrypt(std::string_view public_key_pem, std::string_view msg);
// Private key: PEM holding a PKCS#1 RSA private key; cipher is hexadecimal.
// Logs the failing step at error level.
Result<std::string> RSADecrypt(std::string_view private_key_pem, std::string_view cipher_hex);

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// Fills a string with `n` characters drawn uniformly from `alphabet` using
// the system's cryptographic random source.
std::string RandomString(size_t n, std::string_view alphabet);

}  // namespace korva::crypto
