// The package download with libcurl against a real local server: what
// counts as a whole package, and what fails.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/downloader.h"
#include "integration/apiserver/local_server.h"
#include "rest/http_client.h"
#include "support/http_client.h"

namespace korva::agent {
namespace {

using namespace std::chrono_literals;

// The whole package. At 100000 bytes, half of it is 50000, so the cut replies below stay clearly
// under the announced size.
const std::string kBody(100000, 'p');

// Each path stands for one way a download can go. The test's case table gives the outcome expected
// for each.
void Serve(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/ok") {
    res.set_content(kBody, "application/octet-stream");
  } else if (req.path == "/missing") {
    res.status = 404;
    res.set_content("no such package", "text/plain");
  } else if (req.path == "/short") {
    // Announces the whole body, sends half, then closes.
    res.set_content_provider(kBody.size(), "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The offset counts the bytes already sent. The first call has 0
                               // and writes 50000; the second has 50000, and returning false makes
                               // httplib drop the connection with half still owed.
                               if (offset >= kBody.size() / 2) return false;
                               sink.write(kBody.data(), kBody.size() / 2);
                               return true;
                             });
  } else if (req.path == "/stalls") {
    // Sends a little, then nothing for longer than the stall limit.
    res.set_content_provider(kBody.size(), "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call sends 10 bytes at offset 0. The next comes with
                               // offset 10 and sleeps 2.5 s, past the 1 s limit that Fetch gives
                               // the downloader, then gives up so the server's thread is freed.
                               if (offset > 0) {
                                 std::this_thread::sleep_for(2500ms);
                                 return false;
                               }
                               sink.write(kBody.data(), 10);
                               return true;
                             });
  } else if (req.path == "/moved") {
    // The client has to follow this by itself: the case for it expects the full body and length of
    // /ok.
    res.set_redirect("/ok");
  }
}

struct Got {
  services::DownloadOutcome outcome;
  std::optional<std::uint64_t> length;
  std::string body;
};

// Runs one download with a client of its own, so no connection or setting carries over between
// cases. The callbacks fill the local Got by reference while the call runs.
Got Fetch(const std::string& url, bool https_only = false) {
  rest::ClientOptions options;
  options.routing.kind = rest::Routing::Kind::kDirect;  // whatever proxy the machine has
  rest::HttpClient client(options);
  // The stall limit. It must stay below the 2500 ms sleep of /stalls, or that case would no longer
  // test it.
  ClientDownloader downloader(client, 1s);
  Got got;
  got.outcome = downloader.Fetch(
      url, https_only, [&](std::optional<std::uint64_t> n) { got.length = n; },
      [&](std::string_view chunk) {
        got.body.append(chunk);
        // True asks for the next chunk.
        return true;
      });
  return got;
}

TEST(DownloadTest, WholeAnswersOnly) {
  testing::LocalServer server(Serve);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string url;
    bool https_only;
    bool complete;
    // Whether an HTTP answer came at all. A 404 or a body that breaks off still counts as
    // answered; a refused scheme or a port without a listener does not.
    bool answered;
  };
  const Case cases[] = {
      {base + "/ok", false, true, true},
      {base + "/moved", false, true, true},
      {base + "/missing", false, false, true},
      {base + "/short", false, false, true},
      {base + "/stalls", false, false, true},
      {base + "/ok", true, false, false},  // plain http where only https may be used
      {"http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/ok", false, false, false},
  };
  for (const Case& c : cases) {
    // The path alone would not tell the cases apart, since /ok is fetched both with and without
    // https_only.
    SCOPED_TRACE(c.url + (c.https_only ? " (https only)" : ""));
    auto started = std::chrono::steady_clock::now();
    Got got = Fetch(c.url, c.https_only);
    EXPECT_EQ(got.outcome.complete, c.complete) << got.outcome.error;
    EXPECT_EQ(got.outcome.answered, c.answered) << got.outcome.error;
    // A wide bound for slow machines. It only catches a download that hangs instead of ending at
    // the stall limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    if (c.complete) {
      EXPECT_EQ(got.body, kBody);
      // An empty optional is unequal to any size, so this also fails when no length was reported.
      EXPECT_EQ(got.length, kBody.size());
    } else {
      EXPECT_FALSE(got.outcome.error.empty());
    }
  }
  // No byte of an error answer reaches the package.
  EXPECT_EQ(Fetch(base + "/missing").body, "");
}

}  // namespace
}  // namespace korva::agent
