// Console tokens: signing, algorithms, tampering and claim times.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "web/identity.h"
#include "web/jwt.h"

namespace korva::web {
namespace {

constexpr char kKey[] = "k3y-of-the-installation";
// Passed in as the current time wherever claims are made or checked, so the results do not depend
// on the real clock.
constexpr std::int64_t kNow = 1'700'000'000;

// A token with any header and payload, signed with HMAC of the given digest.
std::string Forge(const std::string& header, const std::string& payload, const EVP_MD* md,
                  const std::string& key = kKey) {
  // The signature covers both encoded parts and the dot between them. The header is not compared
  // with the digest, so a test can sign with one algorithm and name another.
  std::string input = jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(payload);
  // Large enough for any digest; len receives the real size, such as 32 bytes for SHA-256, and
  // only that many are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + jwt::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// Holds no times, so tokens made from it pass or fail by header, key and signature alone.
const std::string kPayload = R"({"TenantID":1,"UserID":2,"Token":"t","SessionKey":"s"})";

TEST(ConsoleToken, SignedTokenCarriesTheClaims) {
  UserInfo user{7, 8, "api", "0f6c-session"};
  // The claims last one day: 1700000000 + 86400 gives the exp of 1700086400 expected below.
  UserTokenInfo claims = LoginClaims(user, kNow);
  Result<std::string> token = SignToken(claims, kKey);
  ASSERT_TRUE(token.ok());

  // Verify is given no time and returns the raw payload. The claim times are judged in
  // ParseTokenText, which takes the clock as an argument.
  Result<boost::json::object> payload = jwt::Verify(*token, kKey);
  ASSERT_TRUE(payload.ok());
  // Comparing the serialized text also fixes the names, the order of the keys and the numbers
  // being written as integers.
  EXPECT_EQ(boost::json::serialize(*payload),
            R"({"TenantID":7,"UserID":8,"Token":"api","SessionKey":"0f6c-session",)"
            R"("exp":1700086400,"iat":1700000000,"iss":"zarvo-backup","sub":"korvanest"})");
  Result<UserInfo> back = ParseTokenText(*token, kKey, kNow + 10);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, user);
  EXPECT_FALSE(SignToken(claims, "").ok());
}

TEST(ConsoleToken, EachKeyVerifiesOnlyItsOwnTokens) {
  // Signing and checking keep keyed state between calls; switching keys
  // back and forth must never let one key's state check the other's tokens.
  std::string a = *SignToken(LoginClaims({1, 2, "t", "s"}, kNow), "key-a");
  // Both tokens carry the same claims, so only the key can make one pass and the other fail.
  std::string b = *SignToken(LoginClaims({1, 2, "t", "s"}, kNow), "key-b");
  // In the second round every key has been used before, so the checks meet whatever state the
  // first round left behind.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ParseTokenText(a, "key-a", kNow).ok());
    EXPECT_FALSE(ParseTokenText(a, "key-b", kNow).ok());
    EXPECT_TRUE(ParseTokenText(b, "key-b", kNow).ok());
    EXPECT_FALSE(ParseTokenText(b, "key-a", kNow).ok());
    // "key-" is the common beginning of both keys, so matching only part of a key would show here.
    EXPECT_FALSE(ParseTokenText(a, "key-", kNow).ok());
  }
  // A token accepted once is still held to its times.
  Result<UserInfo> late = ParseTokenText(a, "key-a", kNow + 86400 + 1);
  // The time used is one second past exp. The same token and key have already been accepted above,
  // so an earlier success must not skip the time check.
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Errmsg, "token is expired");
  EXPECT_EQ(ParseTokenText(a, "key-a", kNow - 1).error().Errmsg, "token used before issued");
  EXPECT_FALSE(ParseTokenText(a, "", kNow).ok());
}

TEST(ConsoleToken, AcceptsHmacShaOnly) {
  // The digest is chosen by the header's alg, so a token that says HS512 but was signed with
  // SHA-256 fails. Algorithm names must match exactly, case included, and "none" is refused with
  // or without a signature.
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"HS256", Forge(R"({"alg":"HS256","typ":"JWT"})", kPayload, EVP_sha256()), true},
      {"HS384", Forge(R"({"alg":"HS384"})", kPayload, EVP_sha384()), true},
      {"HS512", Forge(R"({"alg":"HS512"})", kPayload, EVP_sha512()), true},
      {"header says HS512, signed HS256", Forge(R"({"alg":"HS512"})", kPayload, EVP_sha256()),
       false},
      {"none",
       jwt::Base64UrlEncode(R"({"alg":"none"})") + "." + jwt::Base64UrlEncode(kPayload) + ".",
       false},
      {"None with a signature", Forge(R"({"alg":"None"})", kPayload, EVP_sha256()), false},
      {"RS256", Forge(R"({"alg":"RS256"})", kPayload, EVP_sha256()), false},
      {"lower-case hs256", Forge(R"({"alg":"hs256"})", kPayload, EVP_sha256()), false},
      {"no alg", Forge(R"({"typ":"JWT"})", kPayload, EVP_sha256()), false},
      {"alg not a string", Forge(R"({"alg":256})", kPayload, EVP_sha256()), false},
      {"other key", Forge(R"({"alg":"HS256"})", kPayload, EVP_sha256(), "other"), false},
      {"header not JSON", Forge("HS256", kPayload, EVP_sha256()), false},
      {"payload not an object", Forge(R"({"alg":"HS256"})", "[1]", EVP_sha256()), false},
      {"two segments", "abc.def", false},
      {"four segments", "a.b.c.d", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTokenText(c.token, kKey, kNow).ok(), c.ok) << c.name;
  }
  // An empty key verifies nothing, not even a token made with it.
  EXPECT_FALSE(
      ParseTokenText(Forge(R"({"alg":"HS256"})", kPayload, EVP_sha256(), ""), "", kNow).ok());
}

TEST(ConsoleToken, TamperingIsRefused) {
  std::string good = *SignToken(LoginClaims({1, 2, "t", "s"}, kNow), kKey);
  ASSERT_TRUE(ParseTokenText(good, kKey, kNow).ok());
  // A signed token has exactly two dots, so the first and the last one enclose the payload.
  std::size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  // The exp is still ahead at kNow and the fields are well formed, so nothing but the signature
  // can refuse this payload.
  std::string other_payload = jwt::Base64UrlEncode(
      R"({"TenantID":1,"UserID":999,"Token":"t","SessionKey":"s","exp":1700086400})");
  // Each case changes one thing in a token just shown to be good. The swapped payload keeps the
  // original header and signature, and the flipped character is chosen so that it always differs.
  // Padding and the "+/" alphabet are refused because tokens use unpadded Base64url.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated signature", good.substr(0, good.size() - 2)},
      {"no signature", good.substr(0, dot2 + 1)},
      {"swapped payload", good.substr(0, dot1 + 1) + other_payload + good.substr(dot2)},
      {"flipped signature char",
       good.substr(0, dot2 + 1) + (good[dot2 + 1] == 'A' ? "B" : "A") + good.substr(dot2 + 2)},
      {"padding in signature", good + "="},
      {"standard alphabet", good.substr(0, dot2 + 1) + "+/" + good.substr(dot2 + 3)},
      {"bearer left in", "Bearer " + good},
  };
  for (const auto& [name, token] : cases) {
    EXPECT_FALSE(ParseTokenText(token, kKey, kNow).ok()) << name;
  }
}

TEST(ConsoleToken, ClaimTimesAndShapes) {
  // The extra text goes in before the closing brace, so it must be empty or start with a comma.
  auto with = [](const std::string& extra) {
    return Forge(R"({"alg":"HS256"})",
                 R"({"TenantID":1,"UserID":2,"Token":"t","SessionKey":"s")" + extra + "}",
                 EVP_sha256());
  };
  // There is no leeway, and the limits themselves are valid: exp or iat equal to kNow passes, one
  // second beyond fails. A time that is present but not an integer refuses the token instead of
  // being ignored.
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"no times", with(""), true},
      {"exp now", with(R"(,"exp":1700000000)"), true},
      {"exp passed", with(R"(,"exp":1699999999)"), false},
      {"iat now", with(R"(,"iat":1700000000)"), true},
      {"iat in the future", with(R"(,"iat":1700000001)"), false},
      {"nbf in the future", with(R"(,"nbf":1700000100)"), false},
      {"nbf passed", with(R"(,"nbf":1600000000)"), true},
      {"iss and sub unchecked", with(R"(,"iss":"x","sub":"y","aud":"z")"), true},
      {"exp as text", with(R"(,"exp":"1800000000")"), false},
      {"exp fractional", with(R"(,"exp":1800000000.5)"), false},
      {"user id as text",
       Forge(R"({"alg":"HS256"})", R"({"TenantID":1,"UserID":"2"})", EVP_sha256()), false},
      {"no user fields", Forge(R"({"alg":"HS256"})", R"({"exp":1800000000})", EVP_sha256()), false},
      {"keys in another case",
       Forge(R"({"alg":"HS256"})", R"({"tenantid":1,"userid":2})", EVP_sha256()), true},
  };
  // The last row shows that claim names match in any case, and that Token and SessionKey may be
  // missing. A payload with no user fields at all is refused.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTokenText(c.token, kKey, kNow).ok(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace korva::web
