/*
 * Builds and checks tokens of three base64url segments joined by dots: header, payload, and a MAC
 * over the first two as written. Signing and verifying share Hmac, which takes keyed contexts from
 * a cache owned by the calling thread. Verify lets the header choose among the allowed digests,
 * compares the MACs, and parses the payload only after they match, so claims from an unproven
 * token don't reach the caller.
 */
#include "web/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace korva::web::jwt {

namespace {

// The position is the six-bit value, with '-' at 62 and '_' at 63. Base64UrlDecode spells out the
// same mapping as ranges, so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error Invalid(std::string_view why) {
  return Error(code::kUnauthorized, "token invalid: " + std::string(why));
}

// The digest names HMAC accepts, by token algorithm.
const char* Digest(std::string_view alg) {
  // These literals live as long as the program, which lets MacCache keep the bare pointers.
  if (alg == "HS256") return "SHA256";
  if (alg == "HS384") return "SHA384";
  if (alg == "HS512") return "SHA512";
  return nullptr;
}

// Keyed HMAC contexts of this thread, made once per key and digest: looking
// up the algorithm and hashing the key cost more than the MAC of a token.
class MacCache {
 public:
  MacCache() = default;
  // A copy would free the same contexts twice.
  MacCache(const MacCache&) = delete;
  MacCache& operator=(const MacCache&) = delete;
  ~MacCache() { Clear(); }

  // The cache keeps ownership: callers must not free the context, and it is valid only until a
  // call with another key or the end of the thread.
  EVP_MAC_CTX* Get(const char* digest, std::string_view key) {
    if (key != key_) {
      Clear();
      key_ = std::string(key);
    }
    for (Entry& e : entries_) {
      // Compares addresses, not text. Equal literals at different addresses would only cost a
      // second entry. Init with a null key starts a new MAC under the key and digest set earlier,
      // dropping any unfinished state.
      if (e.digest == digest)
        return EVP_MAC_init(e.ctx, nullptr, 0, nullptr) == 1 ? e.ctx : nullptr;
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    if (ctx == nullptr) return nullptr;
    // Length 0 makes OpenSSL measure the string itself. The cast is there because the parameter
    // type takes a non-const pointer.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(),
                     params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    // Stored only after keying succeeded, because later calls reuse entries without passing the
    // key again.
    entries_.push_back({digest, ctx});
    return ctx;
  }

 private:
  struct Entry {
    const char* digest;
    EVP_MAC_CTX* ctx;
  };
  void Clear() {
    for (Entry& e : entries_) EVP_MAC_CTX_free(e.ctx);
    entries_.clear();
    // Must come before clear(), which resets the length but would leave the key bytes in memory.
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  std::string key_;
  std::vector<Entry> entries_;
};

Result<std::string> Hmac(const char* digest, std::string_view key, std::string_view data) {
  // A context carries the running state of one MAC, so threads can't share it without a lock.
  thread_local MacCache cache;
  EVP_MAC_CTX* ctx = cache.Get(digest, key);
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (ctx == nullptr ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out, &len, sizeof out) != 1) {
    return Error(code::kInternal, "hmac failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<boost::json::object> ParseObject(std::string_view b64) {
  Result<std::string> raw = Base64UrlDecode(b64);
  if (!raw.ok()) return raw.error();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object()) return Invalid("segment is not a JSON object");
  return std::move(v.get_object());
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters, of which 6 are used.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Example: "M" is 0x4D. Its top six bits give 19, 'T'; the remaining two, 01, are shifted left
    // to 16, 'Q', after the loop. The result is "TQ", without padding.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // Four characters carry three bytes. A single one left over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return Invalid("bad base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return Invalid("bad base64url character");
    // "TQ" gives 19 and 16, together 0x4D0: the upper eight bits are "M" and the last four are
    // zero. "TR" would leave 1 there and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so each token has one spelling only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Invalid("bad base64url padding bits");
  return out;
}

Result<std::string> SignHS256(const boost::json::object& payload, std::string_view key) {
  if (key.empty()) return Error(code::kInternal, "token key is empty");
  std::string signing_input = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              Base64UrlEncode(boost::json::serialize(payload));
  Result<std::string> mac = Hmac("SHA256", key, signing_input);
  if (!mac.ok()) return mac.error();
  return signing_input + "." + Base64UrlEncode(*mac);
}

Result<boost::json::object> Verify(std::string_view token, std::string_view key) {
  if (key.empty()) return Invalid("empty key");
  std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Invalid("not three segments");
  std::size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots may occur. Empty segments pass here and fail later, as JSON or by signature
  // length.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Invalid("not three segments");
  }
  Result<boost::json::object> header = ParseObject(token.substr(0, dot1));
  if (!header.ok()) return header.error();
  const boost::json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return Invalid("no algorithm");
  const char* md = Digest(alg->get_string());
  if (md == nullptr) return Invalid("algorithm not allowed");

  Result<std::string> sig = Base64UrlDecode(token.substr(dot2 + 1));
  if (!sig.ok()) return sig.error();
  // The MAC covers the token text as received. Serializing the parsed JSON again could change
  // spacing and so the MAC.
  Result<std::string> want = Hmac(md, key, token.substr(0, dot2));
  if (!want.ok()) return want.error();
  // The sizes are compared first because CRYPTO_memcmp reads want->size() bytes from both buffers.
  if (sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), want->size()) != 0) {
    return Invalid("signature mismatch");
  }
  return ParseObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
}

}  // namespace korva::web::jwt
