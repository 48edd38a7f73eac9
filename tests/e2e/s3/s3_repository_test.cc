// The agent with an S3 repository over TLS: an S3 server (s3rver, from
// tools/s3rver) on loopback with a certificate from a certificate authority
// made for this run, trusted by restic through SSL_CERT_FILE and nothing
// else. The sandbox hands the repository out; a backup, its listing and a
// restore compared byte for byte go through it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/console/agent_fixture.h"
#include "support/child.h"
#include "support/test_logs.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kKey[] = "S3RVER";  // the only credentials s3rver accepts

// Runs a shell command; true when it succeeded.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The S3 server has to be up before the agent's own fixture starts, so this class wraps the base
// set-up: SetUp launches s3rver, and SandboxArgs then describes that server to the sandbox.
class S3RepositoryTest : public testing::AgentE2ETest {
 protected:
  // The base SetUp runs last because SandboxArgs reads s3_port_ and the agent's environment needs
  // the certificate's path. When s3rver is missing, the skip returns before either is set up.
  void SetUp() override {
    const std::string s3rver = KORVA_S3RVER;
    if (!fs::exists(s3rver)) GTEST_SKIP() << "s3rver is not installed (scripts/setup-deps)";
    // A certificate authority and the server's certificate for 127.0.0.1.
    const std::string d = tmp_.Join("tls");
    fs::create_directories(d);
    // The commands are joined with && so that a failure in one of them fails the assertion. The
    // address goes into subjectAltName because restic, a Go program, doesn't accept a host that is
    // named only in the certificate's CN. With -nodes the keys stay unencrypted, so nothing
    // prompts for a passphrase.
    ASSERT_TRUE(
        Shell("cd " + d +
              " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca "
              "-keyout ca.key -out ca.pem 2>/dev/null && "
              "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
              "-out server.csr 2>/dev/null && "
              "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
              "-extfile ext.cnf -out server.pem 2>/dev/null"));
    s3_port_ = testing::FreePort();
    fs::create_directories(tmp_.Join("s3data"));
    s3_ = std::make_unique<testing::Child>(
        s3rver,
        testing::ChildOptions{{"-d", tmp_.Join("s3data"), "-a", "127.0.0.1", "-p",
                               std::to_string(s3_port_), "--key", d + "/server.key", "--cert",
                               d + "/server.pem", "--configure-bucket", "backups"},
                              {},
                              tmp_.path()});
    // Waits up to 60 s (600 polls, 100 ms apart) for s3rver to print that it is listening; going
    // on earlier could have restic meet a closed port.
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = s3_->Stdout().find("listening") != std::string::npos;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "s3rver: " << s3_->Stdout() << s3_->Stderr();
    // Puts the password on the list that secret_scan later looks for in the programs' logs.
    testing::RecordSecret("repo-pass-over-s3");
    agent_env_["SSL_CERT_FILE"] = d + "/ca.pem";
    AgentE2ETest::SetUp();
  }

  // The path's first part, "backups", must be the bucket s3rver was told to create; "repo" is the
  // prefix inside it. Port 0 lets the system pick the sandbox's port, which the test later takes
  // from api_.
  std::vector<std::string> SandboxArgs() override {
    return {"--listen",        "127.0.0.1:0",
            "--password",      "demo-pass",
            "--repo",          "s3:https://127.0.0.1:" + std::to_string(s3_port_) + "/backups/repo",
            "--repo-password", "repo-pass-over-s3",
            "--access-key",    kKey,
            "--secret-key",    kKey};
  }

  // Being a member of the derived class, this is destroyed before the base's tmp_, which holds the
  // server's data and certificate.
  std::unique_ptr<testing::Child> s3_;
  int s3_port_ = 0;
};

TEST_F(S3RepositoryTest, BackupListAndRestoreOverTls) {
  auto agent = StartAgent();
  token_ = Login();
  ASSERT_FALSE(token_.empty());
  HttpResponse bind = Authed("POST", "/v1/device/init", "{}");
  ASSERT_EQ(bind.status, 200) << bind.body;
  // Any entry in the bucket's directory will do, so the check doesn't hang on the file name s3rver
  // gives the object.
  EXPECT_TRUE(fs::exists(tmp_.Join("s3data/backups/repo/config")) ||
              !fs::is_empty(tmp_.Join("s3data/backups")))
      << "restic made no repository on the S3 server";

  std::string blob;
  // The i / 511 term shifts the 256-byte pattern as it goes: at i = 511 the byte is 244, where i *
  // 13 alone would give 243. Misplaced pieces of the file therefore show up in the comparison.
  for (int i = 0; i < 300 * 1024; ++i) blob.push_back(static_cast<char>((i * 13 + i / 511) & 0xff));
  tmp_.Write("data/blob.bin", blob);
  tmp_.Write("data/notes/readme.txt", "over TLS\n");
  const std::string source = tmp_.Join("data");
  const std::string job_path = CreateAndRun("s3", source);
  ASSERT_FALSE(job_path.empty());
  boost::json::object task = FinishedTask(job_path);
  ASSERT_FALSE(task.empty());
  ASSERT_EQ(task.at("status").as_string(), "success") << boost::json::serialize(task);
  const std::string hash(task.at("snapshot_hash").as_string());

  HttpResponse listing = Authed("GET", "/v1/snapshot2?snapshot=" + hash + "&curPage=1");
  ASSERT_EQ(listing.status, 200) << listing.body;
  std::vector<std::string> paths;
  for (const boost::json::value& f : Items(Data(listing))) {
    if (f.is_object() && f.as_object().contains("path"))
      paths.emplace_back(f.at("path").as_string());
  }
  for (const std::string& want : {source + "/blob.bin", source + "/notes/readme.txt"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end())
        << want << " not in " << listing.body;
  }

  const std::string target = tmp_.Join("restored");
  boost::json::object restore;
  restore["task_id"] = task.at("task_id");
  restore["target"] = target;
  restore["source"] = boost::json::array{boost::json::value(source + "/blob.bin")};
  HttpResponse asked = Authed("POST", "/v1/restore", boost::json::serialize(restore));
  ASSERT_EQ(asked.status, 200) << asked.body;
  // The restore recreates the full source path below the target. Plain concatenation is needed,
  // since joining with fs::path would drop the target in front of an absolute path.
  const std::string restored = target + source + "/blob.bin";
  bool same = false;
  // The request is answered before the file is known to be there, so this polls for up to 120 s. A
  // half-written file merely compares unequal and is read again.
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       !same && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    same = fs::exists(restored) && testing::ReadFile(restored) == blob;
  }
  EXPECT_TRUE(same) << "the restored file differs from the original, or never came";

  // Deleting the task removes its snapshot from the S3 repository and
  // reports the freed size.
  const std::int64_t task_id = task.at("task_id").to_number<std::int64_t>();
  HttpResponse deleted = Authed("DELETE", "/v1/task/" + std::to_string(task_id));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const int sandbox_port = std::stoi(api_.substr(api_.rfind(':') + 1));
  boost::json::object record;
  // The sleep sits in the loop's step, so the continue below waits too. After a timeout the record
  // may be found but not yet marked deleted, which is why the assertion tests both.
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    boost::json::value state = Data(testing::Fetch(sandbox_port, "GET", "/_control/state"));
    if (!state.is_object()) continue;
    for (const boost::json::value& t : state.at("tasks").as_array()) {
      if (t.at("id").to_number<std::int64_t>() == task_id) record = t.as_object();
    }
    if (!record.empty() && record["backend_deleted"].as_bool()) break;
  }
  ASSERT_TRUE(!record.empty() && record["backend_deleted"].as_bool()) << agent->Stderr();
  // The sizes match because this test makes a single backup: no other snapshot shares its data, so
  // everything it added is freed.
  EXPECT_EQ(record["free_size"].to_number<std::int64_t>(),
            task.at("new_data_size").to_number<std::int64_t>());

  // Asks the repository itself through restic instead of relying on the sandbox's record. Address,
  // password and keys must agree with SandboxArgs.
  EXPECT_TRUE(
      testing::ResticSnapshotIds(
          {"RESTIC_REPOSITORY=s3:https://127.0.0.1:" + std::to_string(s3_port_) + "/backups/repo",
           "RESTIC_PASSWORD=repo-pass-over-s3", std::string("AWS_ACCESS_KEY_ID=") + kKey,
           std::string("AWS_SECRET_ACCESS_KEY=") + kKey,
           // Only the test CA is trusted, not the host's.
           "SSL_CERT_FILE=" + agent_env_["SSL_CERT_FILE"]})
          .empty());
}

}  // namespace
}  // namespace korva
