/*
 * Sets up a private MariaDB data directory, runs a server on it and talks to it through the
 * command-line tools. The constructor installs, starts and then pings until the server answers or
 * a minute has passed; failures don't throw but leave a reason for the caller to read. Each helper
 * tool goes through one bounded runner, whose time-out counts as a failure just like a bad exit
 * status.
 */
#include "mariadb_server.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// Runs a MariaDB tool to its end (at most `limit`); its exit status, or
// nullopt on a time-out.
std::optional<int> RunTool(const std::string& program, std::vector<std::string> args,
                           std::chrono::milliseconds limit, std::string* out = nullptr,
                           std::string* err = nullptr) {
  ChildOptions o;
  o.args = std::move(args);
  Child c(program, o);
  std::optional<int> st = c.Wait(limit);
  // Kills the whole group, as the install script starts further processes that would otherwise
  // live on.
  if (!st) c.KillGroup();
  if (out != nullptr) *out = c.Stdout();
  if (err != nullptr) *err = c.Stderr();
  return st;
}

}  // namespace

MariaDbServer::MariaDbServer() : port_(FreePort()), socket_(dir_.Join("mysqld.sock")) {
  const std::string data = dir_.Join("data");
  // Temporary tables in a folder of this server's own: two servers set up at
  // once must not share (and clean up) each other's files in /tmp.
  const std::string tmpdir = dir_.Join("tmp");
  std::filesystem::create_directories(tmpdir);
  std::string err;
  std::optional<int> installed =
      RunTool("/usr/bin/mariadb-install-db",
              {"--no-defaults", "--datadir=" + data, "--tmpdir=" + tmpdir, "--user=root",
               "--auth-root-authentication-method=normal", "--skip-test-db"},
              120s, nullptr, &err);
  // An empty optional also compares unequal to 0, so a time-out is caught here too. server_ stays
  // null, and Stop() then has nothing to do.
  if (installed != 0) {
    why_ = "mariadb-install-db: " + err;
    return;
  }
  ChildOptions o;
  o.args = {"--no-defaults",
            "--datadir=" + data,
            "--tmpdir=" + tmpdir,
            "--socket=" + socket_,
            "--port=" + std::to_string(port_),
            "--bind-address=127.0.0.1",
            "--user=root",
            "--pid-file=" + dir_.Join("mysqld.pid"),
            "--log-error=" + dir_.Join("error.log"),
            "--innodb-buffer-pool-size=16M",
            "--skip-name-resolve"};
  server_ = std::make_unique<Child>("/usr/sbin/mariadbd", o);
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !ready_ && std::chrono::steady_clock::now() < end;) {
    // Fails while the server is still starting; a time-out gives an empty optional, which never
    // equals 0.
    ready_ = RunTool("/usr/bin/mariadb-admin",
                     {"--no-defaults", "--socket=" + socket_, "-uroot", "ping"}, 10s) == 0;
    if (!ready_) std::this_thread::sleep_for(100ms);
  }
  if (!ready_) why_ = "mariadbd did not answer: " + server_->Stderr();
}

MariaDbServer::~MariaDbServer() { Stop(); }

std::optional<std::string> MariaDbServer::Sql(const std::string& sql, const std::string& database) {
  std::vector<std::string> args = {"--no-defaults",
                                   "--socket=" + socket_,
                                   "-uroot",
                                   "--batch",
                                   "--skip-column-names",
                                   "-e",
                                   sql};
  if (!database.empty()) args.push_back(database);
  std::string out, err;
  std::optional<int> st = RunTool("/usr/bin/mariadb", args, 60s, &out, &err);
  // The reason replaces any earlier one, so it must be read before the next call.
  if (st != 0) {
    why_ = "mariadb: " + err;
    return std::nullopt;
  }
  return out;
}

void MariaDbServer::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop().
  if (!server_) return;
  if (ready_) {
    (void)RunTool("/usr/bin/mariadb-admin",
                  {"--no-defaults", "--socket=" + socket_, "-uroot", "shutdown"}, 30s);
  }
  // Waits for an orderly exit first; killing is the fallback, and the second wait collects the
  // killed process.
  if (!server_->Wait(30s)) server_->KillGroup();
  (void)server_->Wait(10s);
  server_.reset();
  ready_ = false;
}

}  // namespace korva::testing
