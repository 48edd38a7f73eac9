/*
 * Checks the REST client's URL building, header names, error texts, log masking and proxy routing
 * without a server. SimpleRest gathers a request through chained calls on one object and keeps a
 * failure in err(), where a later one can replace it. The requests sent here are meant to fail,
 * either on a URL that doesn't parse or on a loopback port that refuses. The logging test also
 * changes glog's process-wide verbosity, which it has to put back.
 */
#include "rest/simple_rest.h"

#include <curl/curl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace korva::rest {
namespace {

struct QueryCase {
  std::string url, key, value, want;
};

// The whole query is decoded, changed, sorted by key and encoded again, so untouched pairs may
// change spelling too. With "b=x+y&a=%41" and an empty c, %41 becomes a plain A, a moves before b,
// and c is still written as "c=".
TEST(SetQueryParamTest, SortsAndEncodesTheWholeQuery) {
  const std::vector<QueryCase> cases = {
      {"http://h/p", "page", "2", "http://h/p?page=2"},
      {"http://h/p?page=1", "device_uuid", "u", "http://h/p?device_uuid=u&page=1"},
      {"http://h/p?page=1&x=9", "page", "3", "http://h/p?page=3&x=9"},
      {"http://h/p", "q", "a b/c&d=e+f", "http://h/p?q=a+b%2Fc%26d%3De%2Bf"},
      {"http://h/p", "name", "目录~-_.", "http://h/p?name=%E7%9B%AE%E5%BD%95~-_."},
      {"http://h/p?b=x+y&a=%41", "c", "", "http://h/p?a=A&b=x+y&c="},
      {"http://h/p#frag", "k", "v", "http://h/p?k=v#frag"},
      {"http://h//p/", "k", "v", "http://h//p/?k=v"},
      // Pairs holding ';' and empty pieces go; repeated keys keep their order.
      {"http://h/p?a=1;b=2&c=3", "k", "v", "http://h/p?c=3&k=v"},
      {"http://h/p?z=1&&=x&z=0&y", "k", "+", "http://h/p?=x&k=%2B&y=&z=1&z=0"},
      {"HTTP://u@h:8/p?k=old", "k", "new", "HTTP://u@h:8/p?k=new"},
  };
  for (const auto& c : cases) {
    korva::Result<std::string> got = SetQueryParam(c.url, c.key, c.value);
    ASSERT_TRUE(got.ok()) << c.url;
    EXPECT_EQ(*got, c.want) << c.url << " + " << c.key;
  }
  // A broken percent escape and an unclosed IPv6 bracket both make the URL unparsable, which must
  // give an error and not a half-edited URL.
  EXPECT_FALSE(SetQueryParam("http://h/%zz", "k", "v").ok());
  EXPECT_FALSE(SetQueryParam("http://[::1/p", "k", "v").ok());
}

TEST(SimpleRestTest, AddQueryOrdersByKeyWhateverTheCallOrder) {
  SimpleRest r("http://127.0.0.1:1/v1/jobs");
  r.AddQuery("page", std::int64_t{2})
      .AddQuery("device_uuid", "d-1")
      .AddQuery("per_page", std::int64_t{1000});
  // Nothing is sent: url() already shows the rewritten query after the AddQuery calls.
  EXPECT_EQ(r.url(), "http://127.0.0.1:1/v1/jobs?device_uuid=d-1&page=2&per_page=1000");
  EXPECT_TRUE(r.err().IsOK());
}

TEST(SimpleRestTest, UnparsableUrlRecordsAnInternalErrorAndStopsLaterQueries) {
  SimpleRest r("http://[::1/v1/jobs");
  r.AddQuery("page", std::int64_t{1});
  EXPECT_EQ(r.err(), Error(code::kInternal, "服务内部错误"));
  std::string before = r.url();
  // With an error already recorded, a further query must leave the URL as it was.
  r.AddQuery("other", "x");
  EXPECT_EQ(r.url(), before);
  // Sending still happens; its own failure replaces the recorded one.
  boost::json::value out;
  Status s = r.Get().Result(out);
  ASSERT_FALSE(s.ok());
  // The code differs from the kInternal recorded by AddQuery, which shows that the error now comes
  // from sending.
  EXPECT_EQ(s.error(), Error(code::kBadRequest, "客户端请求构造错误"));
}

// Words are split at hyphens; the first letter is raised and the others lowered. A name with a
// space is no valid header name and comes back unchanged.
TEST(CanonicalHeaderKeyTest, CapitalisesEachWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"AUTHORIZATION", "Authorization"},
      {"user-agent", "User-Agent"},     {"x-request-id", "X-Request-Id"},
      {"bad name", "bad name"},         {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// The code alone doesn't decide: CURLE_OPERATION_TIMEDOUT is a sending failure before the headers
// and a reading failure after them. The unreachable text names the URL, while the other two carry
// curl's detail.
TEST(TransportErrorTest, ClassifiesByCurlCodeAndStage) {
  struct Case {
    int code;
    bool got_headers;
    std::string want;
  };
  const std::string url = "http://127.0.0.1:9/v1/x";
  const std::vector<Case> cases = {
      {CURLE_COULDNT_CONNECT, false, "请求【http://127.0.0.1:9/v1/x】网络不可达"},
      {CURLE_COULDNT_RESOLVE_HOST, false, "请求【http://127.0.0.1:9/v1/x】网络不可达"},
      {CURLE_COULDNT_RESOLVE_PROXY, false, "请求【http://127.0.0.1:9/v1/x】网络不可达"},
      {CURLE_OPERATION_TIMEDOUT, false, "发送http请求失败: detail"},
      {CURLE_GOT_NOTHING, false, "发送http请求失败: detail"},
      {CURLE_SSL_CONNECT_ERROR, false, "发送http请求失败: detail"},
      {CURLE_OPERATION_TIMEDOUT, true, "读取返回内容失败: detail"},
      {CURLE_RECV_ERROR, true, "读取返回内容失败: detail"},
      {CURLE_WRITE_ERROR, true, "读取返回内容失败: detail"},
  };
  for (const auto& c : cases) {
    HttpExchange ex;
    ex.curl_code = c.code;
    ex.got_headers = c.got_headers;
    ex.error_text = "detail";
    Error e = TransportError(ex, url);
    EXPECT_EQ(e, Error(code::kInternal, c.want)) << "curl code " << c.code;
    EXPECT_EQ(e.VisualScope, 1);
  }
}

// The token and both passwords contain the word SECRET, so a single search finds a leak of any of
// them. The nested "Pwd" checks that masking reaches below the top level and knows more than one
// key spelling.
TEST(SimpleRestTest, VerboseRequestLogsMaskTokenAndPasswords) {
  testing::LogCapture sink;
  int old_v = FLAGS_v;
  // The capture is in place and the verbosity raised before the request is built, so that its
  // detailed lines are recorded.
  FLAGS_v = 10;
  // Port 1 on loopback refuses: the request is logged, then fails.
  HttpClient client(
      ClientOptions{std::chrono::seconds(5), 1024, Routing{Routing::Kind::kDirect, ""}});
  SimpleRest r("http://127.0.0.1:1/v1/console/login", client);
  r.BearerToken("tok-SECRET-1")
      .Body(boost::json::object{{"username", "u"},
                                {"password", "pw-SECRET-2"},
                                {"nested", boost::json::object{{"Pwd", "pw-SECRET-3"}}}})
      .Post();
  FLAGS_v = old_v;

  std::string logged = sink.All();
  EXPECT_NE(logged.find("Authorization: ******"), std::string::npos) << logged;
  // The user name must stay readable: masking applies to single values and doesn't drop the whole
  // body.
  EXPECT_NE(logged.find("\"username\":\"u\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
  EXPECT_EQ(r.err(),
            Error(code::kInternal, "请求【http://127.0.0.1:1/v1/console/login】网络不可达"));
}

TEST(HttpClientTest, SetProxyKeepsRoutingWhenTheUrlDoesNotParse) {
  HttpClient client;
  // This sets a known fixed proxy, which the two rejected calls below must leave in place.
  ASSERT_TRUE(client.SetProxy("http://127.0.0.1:3128").ok());
  Status bad = client.SetProxy("http://[::1:3128");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(client.SetProxy("not a url").ok());
  EXPECT_EQ(client.routing().kind, Routing::Kind::kFixed);
  EXPECT_EQ(client.routing().proxy, "http://127.0.0.1:3128");
  // No proxy at all is a valid setting and hands routing back to the environment.
  ASSERT_TRUE(client.SetProxy(std::nullopt).ok());
  EXPECT_EQ(client.routing().kind, Routing::Kind::kEnvironment);
}

}  // namespace
}  // namespace korva::rest
