// Console tokens and session cookies as a browser (or anyone) sends them.
//
// The input is read three ways: as a token as it stands; as a header and a
// payload (split at the first newline) that are signed here with the
// console's key, so that the claims are read too; and as a "Cookie" header.
// Each must give a user, a session id or a clean refusal, and base64url
// must read back what it wrote.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz_support.h"
#include "web/identity.h"
#include "web/jwt.h"
#include "web/session.h"

namespace {

namespace jwt = korva::web::jwt;

constexpr std::string_view kKey = "fuzz-console-key";
constexpr std::int64_t kNow = 1700000000;

std::string SignedToken(std::string_view header, std::string_view payload) {
  std::string input = jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." +
         jwt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

void CheckBase64(std::string_view text) {
  korva::Result<std::string> back = jwt::Base64UrlDecode(jwt::Base64UrlEncode(text));
  if (!back.ok() || *back != text) __builtin_trap();
  korva::Result<std::string> raw = jwt::Base64UrlDecode(text);
  // One spelling per byte string: what decodes encodes back to itself.
  if (raw.ok() && jwt::Base64UrlEncode(*raw) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)korva::web::ParseTokenText(text, kKey, kNow);
  if (korva::web::ParseTokenText(text, "", kNow).ok()) __builtin_trap();  // no key, no user

  std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    std::string token = SignedToken(text.substr(0, nl), text.substr(nl + 1));
    (void)korva::web::ParseTokenText(token, kKey, kNow);
    // The same token under another key is forged.
    if (korva::web::ParseTokenText(token, "another-key", kNow).ok()) __builtin_trap();
  }

  CheckBase64(text);

  static const korva::web::SessionManager sessions(std::make_shared<korva::web::MemoryStore>(),
                                                   "fuzz-session-secret");
  for (std::string_view value : korva::web::CookieValues(text, "session")) {
    std::optional<std::string> id = sessions.DecodeCookie(value);
    if (id && sessions.DecodeCookie(sessions.EncodeCookie(*id)) != id) __builtin_trap();
  }
  korva::web::Request req;
  req.headers.emplace_back("Cookie", std::string(text));
  (void)sessions.IdFromRequest(req);
  return 0;
}
