// Session cookies, the memory store, and the identity kept in a session.
#include <gtest/gtest.h>

#include "web/identity.h"
#include "web/session.h"

namespace korva::web {
namespace {

TEST(SessionCookie, OnlyCookiesMadeWithTheSecretVerify) {
  // The two managers differ only in their secret, so a cookie from one must fail in the other for
  // that reason alone.
  SessionManager mgr(std::make_shared<MemoryStore>(), "secret-one");
  SessionManager other(std::make_shared<MemoryStore>(), "secret-two");
  std::string id(32, 'a');
  std::string cookie = mgr.EncodeCookie(id);
  EXPECT_EQ(mgr.DecodeCookie(cookie).value_or(""), id);

  std::string altered_id = cookie;
  altered_id[0] = 'b';
  std::string altered_mac = cookie;
  // Picks a character that is sure to differ: "A" becomes "B", anything else becomes "A".
  altered_mac.back() = altered_mac.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {other.EncodeCookie(id), altered_id, altered_mac, cookie.substr(0, 40), std::string(""),
        std::string("."), std::string(32, 'a') + ".", std::string("a.b.c"),
        std::string(200, '\xff'), "../" + cookie.substr(3)}) {
    EXPECT_FALSE(mgr.DecodeCookie(bad)) << bad;
  }
  SessionManager no_secret(std::make_shared<MemoryStore>(), "");
  // Without a secret even the manager's own cookie is refused, so an unset secret cannot make
  // sessions that anyone could forge.
  EXPECT_FALSE(no_secret.DecodeCookie(no_secret.EncodeCookie(id)));
}

TEST(SessionCookie, CookieHeaderParsing) {
  // Names must match in full, so sessionx is passed over, and "bad" without "=" is skipped. Blanks
  // and quotes around a value are removed. Both session values come back, in header order.
  auto v = CookieValues(R"(a=1; session="x.y" ;session=z; sessionx=w; bad)", "session");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "x.y");
  EXPECT_EQ(v[1], "z");
}

TEST(MemoryStore, SavesLoadsAndDeletes) {
  MemoryStore s;
  ASSERT_TRUE(s.Save("a", "{}", 3600).ok());
  EXPECT_EQ(s.Load("a")->value_or("-"), "{}");
  // A missing entry is not an error: the load succeeds and holds an empty optional.
  EXPECT_FALSE(s.Load("b")->has_value());
  // Saving with 0 as the last argument deletes the entry, and size() confirms that it is gone and
  // not merely hidden.
  ASSERT_TRUE(s.Save("a", "", 0).ok());
  EXPECT_FALSE(s.Load("a")->has_value());
  EXPECT_EQ(s.size(), 0u);
}

// Serves one request through the session middleware and `handler`.
Reply ServeWithSession(const SessionManager& mgr, const std::string& cookie,
                       const std::function<void(Context&)>& handler) {
  Request req;
  req.method = "GET";
  req.SetTarget("/");
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  Reply reply;
  Context c(req, reply);
  // The middleware runs first so that the handler finds the session in the context. The handler is
  // called directly afterwards, not through a router chain.
  mgr.Middleware()(c);
  handler(c);
  return reply;
}

TEST(SessionIdentity, SavedIdentityComesBackWithTheCookie) {
  SessionManager mgr(std::make_shared<MemoryStore>(), "secret");
  UserInfo user{3, 4, "api", "key-1"};
  // No Cookie header is sent, so the request starts without an identity. Saving one has to put
  // Set-Cookie into the reply, which is read next.
  Reply saved = ServeWithSession(mgr, "", [&](Context& c) {
    EXPECT_TRUE(GetUserInfo(c).empty());
    ASSERT_TRUE(SaveUserInfo(c, user).ok());
  });
  std::string set = std::string(saved.Header("Set-Cookie"));
  ASSERT_EQ(set.rfind("session=", 0), 0u);
  // Keeps only "session=value", as a browser would send it back; the attributes after the first
  // ";" stay behind.
  std::string cookie = set.substr(0, set.find(';'));

  // Has to use the same manager, because its memory store holds what the first request saved.
  ServeWithSession(mgr, cookie, [&](Context& c) { EXPECT_EQ(GetUserInfo(c), user); });
  ServeWithSession(mgr, "session=forged", [&](Context& c) { EXPECT_TRUE(GetUserInfo(c).empty()); });

  // An identity without a token or session key counts as none.
  Reply partial = ServeWithSession(mgr, "", [&](Context& c) {
    // Saving the incomplete identity succeeds; it is the later read that treats it as none.
    ASSERT_TRUE(SaveUserInfo(c, UserInfo{3, 4, "", "key"}).ok());
  });
  std::string partial_cookie(partial.Header("Set-Cookie"));
  partial_cookie.resize(partial_cookie.find(';'));
  ServeWithSession(mgr, partial_cookie, [&](Context& c) { EXPECT_TRUE(GetUserInfo(c).empty()); });
}

}  // namespace
}  // namespace korva::web
