// The whole console flow with the real programs: a backup run from the
// console, its snapshot listed, and a restore whose outcome reaches only the
// session that asked for it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_logs.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::Fetch;
using testing::HttpResponse;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// A console websocket that keeps reading into `records`; every socket shares
// one io_context that the test drives from its own thread, so nothing here
// is shared between threads.
struct WsFeed {
  explicit WsFeed(net::io_context& ioc) : ws(ioc) {}

  bool Open(int port, const std::string& token) {
    boost::system::error_code ec;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(port));
    ws.next_layer().connect(ep, ec);
    if (ec) return false;
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/ws", ec);
    if (ec) return false;
    ReadNext();
    return true;
  }

  void ReadNext() {
    ws.async_read(buf, [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      boost::system::error_code pec;
      boost::json::value v = boost::json::parse(boost::beast::buffers_to_string(buf.data()), pec);
      buf.consume(buf.size());
      if (!pec) records.push_back(std::move(v));
      ReadNext();
    });
  }

  // The records of `kind` received so far.
  std::vector<boost::json::object> Of(std::string_view kind) const {
    std::vector<boost::json::object> out;
    for (const boost::json::value& v : records) {
      if (!v.is_object()) continue;
      const auto* k = v.as_object().if_contains("kind");
      const auto* d = v.as_object().if_contains("data");
      if (k && k->is_string() && k->as_string() == kind && d && d->is_object()) {
        out.push_back(d->as_object());
      }
    }
    return out;
  }

  websocket::stream<net::ip::tcp::socket> ws;
  boost::beast::flat_buffer buf;
  std::vector<boost::json::value> records;
  bool ended = false;
};

class WorkflowE2ETest : public testing::AgentE2ETest {};

TEST_F(WorkflowE2ETest, BackupListAndRestoreToTheAskingSession) {
  auto agent = StartAgent();
  token_ = Login();
  ASSERT_FALSE(token_.empty());
  HttpResponse bind = Authed("POST", "/v1/device/init", "{}");
  ASSERT_EQ(bind.status, 200) << bind.body;

  // The tree to back up: text files, a 200 KiB binary one with every byte
  // value, and a nested directory.
  std::string blob;
  for (int i = 0; i < 200 * 1024; ++i) blob.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  tmp_.Write("data/readme.txt", "hello\n");
  tmp_.Write("data/nested/deeper/notes.txt", "nested notes\n");
  tmp_.Write("data/nested/blob.bin", blob);
  const std::string source = tmp_.Join("data");
  const std::string blob_path = source + "/nested/blob.bin";

  const std::string job_path = CreateAndRun("e2e", source);
  ASSERT_FALSE(job_path.empty());
  boost::json::object task = FinishedTask(job_path);
  ASSERT_FALSE(task.empty());
  ASSERT_EQ(task.at("status").as_string(), "success") << boost::json::serialize(task);
  const std::string hash(task.at("snapshot_hash").as_string());
  ASSERT_FALSE(hash.empty()) << boost::json::serialize(task);
  const std::int64_t task_id = task.at("task_id").to_number<std::int64_t>();

  // The snapshot's first page lists the tree.
  HttpResponse listing = Authed("GET", "/v1/snapshot2?snapshot=" + hash + "&curPage=1");
  ASSERT_EQ(listing.status, 200) << listing.body;
  boost::json::value page = Data(listing);
  std::vector<std::string> paths;
  for (const boost::json::value& f : Items(page)) {
    if (f.is_object() && f.as_object().contains("path")) {
      paths.emplace_back(f.at("path").as_string());
    }
  }
  for (const std::string& want :
       {source + "/readme.txt", blob_path, source + "/nested/deeper/notes.txt"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end())
        << want << " not in " << listing.body;
  }
  const std::string unknown = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  HttpResponse missing = Authed("GET", "/v1/snapshot2?snapshot=" + unknown + "&curPage=1");
  boost::system::error_code ec;
  boost::json::value miss = boost::json::parse(missing.body, ec);
  ASSERT_FALSE(ec) << missing.status << " " << missing.body;
  EXPECT_NE(miss.at("errcode").to_number<std::int64_t>(), 0) << missing.body;
  EXPECT_EQ(miss.at("errmsg").as_string(), "快照" + unknown + "未找到") << missing.body;

  // Two sessions, each with its websocket; session A asks for the restore.
  const std::string token_a = token_;
  const std::string token_b = Login();
  ASSERT_FALSE(token_b.empty());
  ASSERT_NE(token_a, token_b);
  net::io_context ioc;
  WsFeed ws_a(ioc), ws_b(ioc);
  ASSERT_TRUE(ws_a.Open(console_port_, token_a));
  ASSERT_TRUE(ws_b.Open(console_port_, token_b));

  const std::string target = tmp_.Join("restored");
  boost::json::object restore;
  restore["task_id"] = task_id;
  restore["target"] = target;
  restore["source"] = boost::json::array{boost::json::value(blob_path)};
  HttpResponse asked = Authed("POST", "/v1/restore", boost::json::serialize(restore));
  ASSERT_EQ(asked.status, 200) << asked.body;
  Data(asked);

  auto finished = [](const WsFeed& f) {
    for (const auto& r : f.Of("restore")) {
      if (r.at("status").as_string() != "running") return true;
    }
    return false;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       !finished(ws_a) && !ws_a.ended && std::chrono::steady_clock::now() < deadline;) {
    ioc.run_for(100ms);
  }
  // Whatever was meant for B has had its chance to arrive.
  ioc.run_for(500ms);
  ASSERT_TRUE(finished(ws_a)) << "no restore outcome on A; ended=" << ws_a.ended;
  const boost::json::object outcome = ws_a.Of("restore").back();
  EXPECT_EQ(outcome.at("status").as_string(), "success") << boost::json::serialize(outcome);
  EXPECT_EQ(outcome.at("msg").as_string(), "恢复成功") << boost::json::serialize(outcome);
  EXPECT_EQ(outcome.at("task_id").to_number<std::int64_t>(), task_id);
  EXPECT_TRUE(ws_b.Of("restore").empty()) << "session B saw a restore record";
  EXPECT_FALSE(ws_b.ended);

  // restic puts the file below the target at its full path.
  const std::string restored = target + blob_path;
  ASSERT_TRUE(std::filesystem::exists(restored)) << restored;
  EXPECT_TRUE(testing::ReadFile(restored) == blob) << "restored bytes differ";
  EXPECT_FALSE(std::filesystem::exists(target + source + "/readme.txt"))
      << "a file not asked for was restored";

  // A backup that made no snapshot (its source went away after the job was
  // made) leaves nothing to restore; A hears why.
  tmp_.Write("gone/file.txt", "x");
  const std::string failed_path = CreateAndRun(
      "e2e-gone", tmp_.Join("gone"), [&] { std::filesystem::remove_all(tmp_.Join("gone")); });
  ASSERT_FALSE(failed_path.empty());
  boost::json::object failed = FinishedTask(failed_path);
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.at("status").as_string(), "success") << boost::json::serialize(failed);
  ASSERT_EQ(failed.at("snapshot_hash").as_string(), "") << boost::json::serialize(failed);
  ws_a.records.clear();
  restore["task_id"] = failed.at("task_id");
  restore["target"] = tmp_.Join("restored-absent");
  asked = Authed("POST", "/v1/restore", boost::json::serialize(restore));
  ASSERT_EQ(asked.status, 200) << asked.body;
  Data(asked);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !finished(ws_a) && !ws_a.ended && std::chrono::steady_clock::now() < deadline;) {
    ioc.run_for(100ms);
  }
  ASSERT_TRUE(finished(ws_a)) << "no restore outcome on A; ended=" << ws_a.ended;
  const boost::json::object refused = ws_a.Of("restore").back();
  EXPECT_EQ(refused.at("status").as_string(), "fail") << boost::json::serialize(refused);
  EXPECT_EQ(refused.at("msg").as_string(), "当前备份快照无效，无法恢复")
      << boost::json::serialize(refused);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("restored-absent")));

  // A task the server does not know is refused before anything runs.
  restore["task_id"] = failed.at("task_id").to_number<std::int64_t>() + 1000;
  boost::json::value unknown_task =
      boost::json::parse(Authed("POST", "/v1/restore", boost::json::serialize(restore)).body, ec);
  ASSERT_FALSE(ec);
  // The server's own answer reaches the console user unchanged.
  EXPECT_EQ(unknown_task.at("errcode").to_number<std::int64_t>(), 100404)
      << boost::json::serialize(unknown_task);
  EXPECT_EQ(unknown_task.at("errmsg").as_string(), "task not found")
      << boost::json::serialize(unknown_task);

  boost::system::error_code ignored;
  ws_a.ws.next_layer().close(ignored);
  ws_b.ws.next_layer().close(ignored);
}

}  // namespace
}  // namespace korva
