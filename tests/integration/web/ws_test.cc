// The progress hub over real websockets on loopback.
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "support/http_client.h"
#include "ws_client.h"

namespace korva::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The session key travels inside the signed token, so the string given here is the one a later
// Progress(key, ...) or listener call must name for a message to reach that connection. The expiry
// lies 3600 seconds ahead, far beyond the waits in these tests.
std::string TokenFor(const std::string& session_key) {
  web::UserTokenInfo t;
  t.User = web::UserInfo{1, 2, "api-token", session_key};
  t.ExpiresAt = ::time(nullptr) + 3600;
  return *web::SignToken(t, kJwtSecret);
}

// The result holds exactly one header, so a case table can take element [0] and put an Origin
// header beside it.
Headers Auth(const std::string& session_key) {
  return {{"Authorization", "Bearer " + TokenFor(session_key)}};
}

// Waits (bounded) until the hub holds `n` connections.
bool WaitForSize(web::wsServiceImpl& hub, std::size_t n) {
  // 500 rounds of 10 ms give the server at least five seconds. The count changes on the server's
  // side, so tests wait here after connecting or closing instead of reading size() once.
  for (int i = 0; i < 500; ++i) {
    if (hub.size() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a change during that sleep still counts.
  return hub.size() == n;
}

// Job id, type and status are the same in each message; the task id is what lets a test tell which
// message arrived. An empty key stands for a run that no browser session started.
TaskResult Progress(const std::string& key, std::int64_t task) {
  TaskResult t;
  t.SessionKey = key;
  t.Type = "file";
  t.JobID = 3;
  t.TaskID = task;
  t.Progress = 40;
  t.Status = "running";
  return t;
}

TEST(ConsoleWebsocket, HandshakeChecks) {
  TestConsole con;
  int port = con.port();
  std::string host = "127.0.0.1:" + std::to_string(port);

  // The Origin cases show what is compared: a missing Origin passes, scheme case does not matter,
  // and a different host or port is refused with 403. Missing credentials give 401 instead.
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"no origin", Auth("a"), 101},
      {"same origin", {Auth("b")[0], {"Origin", "http://" + host}}, 101},
      {"same origin, other case",
       {Auth("c")[0], {"Origin", "HTTP://127.0.0.1:" + std::to_string(port)}},
       101},
      {"foreign origin", {Auth("d")[0], {"Origin", "http://evil.example"}}, 403},
      {"other port", {Auth("e")[0], {"Origin", "http://127.0.0.1:1"}}, 403},
      {"no credentials", {}, 401},
  };
  // The clients are kept past the loop so that the accepted connections are still open when the
  // hub is counted below.
  std::vector<std::unique_ptr<WsClient>> open;
  for (const Case& c : cases) {
    open.push_back(std::make_unique<WsClient>());
    EXPECT_EQ(open.back()->Connect(port, "/v1/ws", c.headers), c.status) << c.name;
  }
  // Three cases expect 101; the two answered 403 and the one answered 401 must leave nothing
  // registered.
  EXPECT_TRUE(WaitForSize(con.hub(), 3));

  // A plain GET is no upgrade.
  HttpResponse plain = Fetch(port, "GET", "/v1/ws", Auth("f"));
  EXPECT_EQ(plain.status, 400);
  // The headers ask for an upgrade properly except for version 8. The refusal has to name version
  // 13, which is how a websocket client learns what the server speaks.
  HttpResponse version = Fetch(port, "GET", "/v1/ws",
                               {Auth("g")[0],
                                {"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "8"},
                                {"Sec-WebSocket-Key", "abc"}});
  EXPECT_EQ(version.status, 400);
  EXPECT_EQ(version.Header("Sec-WebSocket-Version"), "13");
}

TEST(ConsoleWebsocket, ProgressReachesTheSessionThatStartedIt) {
  TestConsole con;
  WsClient alice, bob;
  ASSERT_EQ(alice.Connect(con.port(), "/v1/ws", Auth("sk-alice")), 101);
  ASSERT_EQ(bob.Connect(con.port(), "/v1/ws", Auth("sk-bob")), 101);
  ASSERT_TRUE(WaitForSize(con.hub(), 2));

  // The backup listener finds the session key inside the TaskResult, while the restore and update
  // listeners take the key as a separate argument beside the JSON.
  web::BackupProgressListener backup = con.hub().BackupListener();
  web::ProgressListener restore = con.hub().RestoreListener();
  web::ProgressListener update = con.hub().UpdateListener();

  backup(Progress("", 1));  // a scheduled run reaches no one
  backup(Progress("sk-alice", 7));
  boost::json::value r =
      boost::json::parse(R"({"task_id":12,"status":"success","progress":100,"msg":"恢复成功"})");
  restore("sk-bob", r);
  restore("", r);
  update("sk-alice",
         boost::json::parse(R"({"deviceuu_id":"u-1","status":"running","progress":5,"msg":""})"));
  update("sk-nobody", r);  // no connection: dropped

  // Messages come in the order they were sent, so finding task 7 first shows that the keyless task
  // 1 did not reach this session. rfind with position 0 is a prefix test; the remaining fields of
  // the record are left open.
  std::optional<std::string> a1 = alice.Read();
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->rfind(R"({"kind":"backup","data":{"type":"file","job_id":3,"task_id":7,)", 0), 0u)
      << *a1;
  // The key serves for routing and must not appear in what the browser receives.
  EXPECT_EQ(a1->find("SessionKey"), std::string::npos);
  std::optional<std::string> a2 = alice.Read();
  ASSERT_TRUE(a2);
  EXPECT_EQ(
      *a2,
      R"({"kind":"update","data":{"deviceuu_id":"u-1","status":"running","progress":5,"msg":""}})");
  std::optional<std::string> b1 = bob.Read();
  ASSERT_TRUE(b1);
  // The whole text is compared, so the member order of the parsed value and the unescaped UTF-8 of
  // the message are part of the contract.
  EXPECT_EQ(
      *b1,
      R"({"kind":"restore","data":{"task_id":12,"status":"success","progress":100,"msg":"恢复成功"}})");
}

TEST(ConsoleWebsocket, EveryTabOfASessionGetsItsMessages) {
  TestConsole con;
  WsClient first, second;
  ASSERT_EQ(first.Connect(con.port(), "/v1/ws", Auth("sk")), 101);
  ASSERT_EQ(second.Connect(con.port(), "/v1/ws", Auth("sk")), 101);
  // Connections with equal session keys are counted one by one: two tabs make 2, not 1.
  ASSERT_TRUE(WaitForSize(con.hub(), 2));
  auto backup = con.hub().BackupListener();
  backup(Progress("sk", 1));
  for (WsClient* tab : {&first, &second}) {
    std::optional<std::string> m = tab->Read();
    ASSERT_TRUE(m);
    EXPECT_NE(m->find(R"("task_id":1,)"), std::string::npos) << *m;
  }

  // The first tab closes: only its own connection goes.
  first.Close();
  // The wait comes before the next send, so task 2 goes out when the hub has already let go of the
  // closed tab.
  ASSERT_TRUE(WaitForSize(con.hub(), 1));
  backup(Progress("sk", 2));
  std::optional<std::string> m = second.Read();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find(R"("task_id":2,)"), std::string::npos) << *m;
  EXPECT_FALSE(second.closed());
}

TEST(ConsoleWebsocket, ClientMessagesAreDroppedAndItsCloseStillSeen) {
  TestConsole con;
  WsClient ws;
  ASSERT_EQ(ws.Connect(con.port(), "/v1/ws", Auth("sk")), 101);
  ASSERT_TRUE(WaitForSize(con.hub(), 1));
  ASSERT_TRUE(ws.Write("hello"));
  ASSERT_TRUE(ws.Write("ignored"));
  auto backup = con.hub().BackupListener();
  backup(Progress("sk", 1));
  EXPECT_TRUE(ws.Read());
  // The two client messages must neither close the connection nor unregister it.
  EXPECT_EQ(con.hub().size(), 1u);
  // The connection is still read after the browser's messages, so its
  // close unregisters it without waiting for a failed write.
  ws.Close();
  EXPECT_TRUE(WaitForSize(con.hub(), 0));
}

TEST(ConsoleWebsocket, SilentPeerIsDroppedAndAnAnsweringOneStays) {
  web::ConsoleOptions o;
  // A short idle limit keeps the test quick: the first loop below allows up to 500 x 20 ms = 10 s
  // for a drop that should come after about one second.
  o.server.ws_idle_timeout = std::chrono::milliseconds(1000);
  TestConsole con(std::move(o));
  WsClient answering, silent;
  ASSERT_EQ(answering.Connect(con.port(), "/v1/ws", Auth("answering")), 101);
  ASSERT_EQ(silent.Connect(con.port(), "/v1/ws", Auth("silent")), 101);
  ASSERT_TRUE(WaitForSize(con.hub(), 2));

  // `answering` keeps a read pending, which answers the server's pings;
  // `silent` never reads, as a peer that vanished without closing.
  for (int i = 0; i < 500 && con.hub().size() == 2; ++i) {
    answering.Read(std::chrono::milliseconds(20));
  }
  // Exactly 1 matters: had the answering client been dropped as well, the loop would also have
  // ended, but with a count of 0.
  ASSERT_EQ(con.hub().size(), 1u);
  // A few idle periods on, the answering one is still registered.
  for (int i = 0; i < 150; ++i) answering.Read(std::chrono::milliseconds(20));
  EXPECT_FALSE(answering.closed());
  EXPECT_EQ(con.hub().size(), 1u);
  con.hub().BackupListener()(Progress("answering", 5));
  std::optional<std::string> m = answering.Read();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find(R"("task_id":5)"), std::string::npos) << *m;
}

TEST(ConsoleWebsocket, BadFramesCloseOnlyThatConnection) {
  TestConsole con;
  WsClient good;
  ASSERT_EQ(good.Connect(con.port(), "/v1/ws", Auth("good")), 101);

  std::string handshake =
      "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Authorization: " +
      TokenFor("bad") + "\r\n\r\n";
  // Frames are built with an explicit byte count because one may contain zero bytes, as `huge`
  // does, and a plain literal would end there. This one has the mask bit clear in its second byte,
  // while the websocket protocol demands that clients mask their frames.
  std::string unmasked = std::string("\x81\x05hello", 7);
  // The second byte says masked with an empty payload and four mask bytes follow, 6 bytes in all,
  // so the first byte is the one thing wrong. `reserved_bits` is built the same way.
  std::string bad_opcode = std::string("\x83\x80\x01\x02\x03\x04", 6);
  std::string reserved_bits = std::string("\xF1\x80\x01\x02\x03\x04", 6);
  // A frame that claims 2^62 bytes.
  std::string huge = std::string("\x82\xFF\x40\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14);
  for (const std::string& frame : {unmasked, bad_opcode, reserved_bits, huge}) {
    // Wait for the handshake's answer, send the frame, and stop at the
    // server's close frame or when it closes.
    auto after_head = [](std::string_view got) {
      return got.find("\r\n\r\n") != std::string_view::npos;
    };
    // Looks at the first byte after the blank line that ends the HTTP head; 0x88 is a final close
    // frame. The size check keeps it from reading that byte before it has arrived. One frame is
    // enough to look at, since no progress is sent to this session.
    auto close_frame = [](std::string_view got) {
      std::size_t end = got.find("\r\n\r\n");
      return got.size() > end + 4 && got[end + 4] == '\x88';
    };
    std::string raw = RawConversation(con.port(), {{handshake, after_head}, {frame, close_frame}});
    EXPECT_EQ(raw.rfind("HTTP/1.1 101", 0), 0u) << raw;
    EXPECT_TRUE(WaitForSize(con.hub(), 1));  // only "good" is left
  }

  // An oversized message from a real client.
  WsClient big;
  ASSERT_EQ(big.Connect(con.port(), "/v1/ws", Auth("big")), 101);
  ASSERT_TRUE(WaitForSize(con.hub(), 2));
  // 204800 bytes in one message. The result is not checked, because the server may end the
  // connection while the client is still sending.
  big.Write(std::string(200 * 1024, 'x'));
  EXPECT_FALSE(big.Read(std::chrono::seconds(10)));
  // Read also gives nullopt when its time runs out, so closed() is what proves that the server
  // ended the connection.
  EXPECT_TRUE(big.closed());
  EXPECT_TRUE(WaitForSize(con.hub(), 1));

  auto backup = con.hub().BackupListener();
  backup(Progress("good", 1));
  EXPECT_TRUE(good.Read());
  EXPECT_EQ(Fetch(con.port(), "GET", "/").status, 200);
}

TEST(ConsoleWebsocket, BrowserThatStopsReadingIsDroppedAfterTheWriteLimit) {
  // The second argument is the write limit, 300 ms here.
  TestConsole con({}, std::chrono::milliseconds(300));
  WsClient stuck, other;
  ASSERT_EQ(stuck.Connect(con.port(), "/v1/ws", Auth("stuck")), 101);
  ASSERT_EQ(other.Connect(con.port(), "/v1/ws", Auth("other")), 101);
  ASSERT_TRUE(WaitForSize(con.hub(), 2));

  auto backup = con.hub().BackupListener();
  TaskResult big = Progress("stuck", 1);
  // With 512 KiB of log in each message, the 400 sends below could offer about 200 MiB, more than
  // the socket buffers are expected to take in.
  big.Log = std::string(512 * 1024, 'l');
  // `stuck` never reads: its socket buffers fill, a write runs into the
  // limit and the connection is dropped.
  for (int i = 0; i < 400 && con.hub().size() == 2; ++i) backup(big);
  EXPECT_EQ(con.hub().size(), 1u);

  // The stalled connection must not have held up or taken down the other session.
  backup(Progress("other", 2));
  std::optional<std::string> m = other.Read();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find(R"("task_id":2)"), std::string::npos);
}

}  // namespace
}  // namespace korva::testing
