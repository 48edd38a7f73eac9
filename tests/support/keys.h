// RSA key pairs for tests, in the forms the API server hands out.
#pragma once

#include <string>

namespace korva::testing {

struct KeyPair {
  std::string public_pem;   // SubjectPublicKeyInfo
  std::string private_pem;  // PKCS#1
};

KeyPair MakeRsaKeyPair(unsigned bits = 2048);
// One 2048-bit pair made once per test program.
const KeyPair& SharedRsaKeyPair();

}  // namespace korva::testing
