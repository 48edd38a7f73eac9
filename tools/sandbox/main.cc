// korva-sandbox: serves the stand-in central API server until SIGINT,
// SIGTERM or SIGHUP. Prints "korva-sandbox listening on http://<host>:<port>" on
// standard output once it accepts connections.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "common/crypto.h"
#include "sandbox/sandbox.h"

namespace {

// The defaults named here are only text. Passwords and the repository directory are filled in by
// main after parsing, while an option that is not given leaves its Options member as it was, so a
// changed default has to be changed here too.
constexpr char kUsage[] =
    "usage: korva-sandbox [options]\n"
    "  --listen HOST:PORT       address to serve (default 127.0.0.1:18700; port 0: any)\n"
    "  --repo PATH|URL          repository handed to devices (default: a new temporary directory)\n"
    "  --repo-password TEXT     repository password (default: random)\n"
    "  --access-key TEXT        S3 access key for an S3 repository\n"
    "  --secret-key TEXT        S3 secret key for an S3 repository\n"
    "  --username NAME          account name (default demo)\n"
    "  --password TEXT          account password (default: random, printed)\n"
    "  --admin-username NAME    tenant administrator's name (default admin)\n"
    "  --admin-password TEXT    tenant administrator's password (default: none)\n"
    "  --storage-size BYTES     the account's storage (default 10 GiB)\n"
    "  --client-version TEXT    newest published client version (default v1.5.0)\n"
    "  --package FILE           file served as the client package download\n"
    "  --state FILE             SQLite file keeping the state across restarts\n"
    "                           (default: memory only)\n";

// Prints the usage text and returns the exit status main passes on: null means help was asked for,
// giving standard output and 0, while a problem goes to standard error with 2. Failures after
// parsing end with 1 instead.
int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "korva-sandbox: %s\n", problem);
  std::fputs(kUsage, problem != nullptr ? stderr : stdout);
  return problem != nullptr ? 2 : 0;
}

constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

// Works in two passes: the first collects name and value pairs, the second turns them into
// Options. Only then are the gaps filled, the signals blocked and the server started, so a bad
// option leaves no directory behind.
int main(int argc, char** argv) {
  // A repeated option overwrites its earlier value, so the last one given counts.
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Usage(nullptr);
    if (a.rfind("--", 0) != 0) return Usage(("unexpected argument " + a).c_str());
    a = a.substr(2);
    // Both "--repo=PATH" and "--repo PATH" work. The split is at the first "=", so
    // "--secret-key=a=b" gives the value "a=b".
    if (size_t eq = a.find('='); eq != std::string::npos) {
      args[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      args[a] = argv[++i];
    } else {
      return Usage(("missing value for --" + a).c_str());
    }
  }

  korva::sandbox::Options o;
  for (const auto& [k, v] : args) {
    if (k == "listen") {
      // The last colon separates the port, so a host may contain colons itself: "::1:8080" gives
      // host "::1" and port 8080.
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) return Usage("--listen needs HOST:PORT");
      o.host = v.substr(0, colon);
      char* end = nullptr;
      long port = std::strtol(v.c_str() + colon + 1, &end, 10);
      // Text left over after the number, as in "80x", is refused along with values outside 0 to
      // 65535.
      if (*end != '\0' || port < 0 || port > 65535) return Usage("bad port");
      o.port = static_cast<int>(port);
    } else if (k == "repo") {
      o.repo = v;
    } else if (k == "repo-password") {
      o.repo_password = v;
    } else if (k == "access-key") {
      o.access_key = v;
    } else if (k == "secret-key") {
      o.secret_key = v;
    } else if (k == "username") {
      o.username = v;
    } else if (k == "password") {
      o.password = v;
    } else if (k == "admin-username") {
      o.admin_username = v;
    } else if (k == "admin-password") {
      o.admin_password = v;
    } else if (k == "storage-size") {
      o.storage_size = std::strtoll(v.c_str(), nullptr, 10);
    } else if (k == "client-version") {
      o.client_version = v;
    } else if (k == "package") {
      o.package_file = v;
    } else if (k == "state") {
      o.state_file = v;
    } else {
      return Usage(("unknown option --" + k).c_str());
    }
  }

  // Remembered before the gap is filled, because the password is printed below only when it was
  // generated here.
  bool generated_password = o.password.empty();
  if (generated_password) o.password = korva::crypto::RandomString(16, kAlnum);
  if (o.repo_password.empty()) o.repo_password = korva::crypto::RandomString(24, kAlnum);
  if (o.repo.empty()) {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and tmpl holds the real directory name afterwards.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "korva-sandbox-repo.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "korva-sandbox: cannot create a repository directory: %s\n",
                   std::strerror(errno));
      return 1;
    }
    // restic creates the repository itself inside an empty directory.
    o.repo = tmpl + "/repo";
  }

  // Block the stop signals before any thread starts so that only sigwait
  // below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Threads inherit the mask of the thread that creates them, so this has to come before Start.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  korva::sandbox::Sandbox sandbox(o);
  korva::Result<int> port = sandbox.Start();
  if (!port.ok()) {
    std::fprintf(stderr, "korva-sandbox: %s\n", port.error().Errmsg.c_str());
    return 1;
  }
  // Prints the port Start returned rather than o.port, which is still 0 when the system chose one.
  std::printf("korva-sandbox listening on http://%s:%d\n", o.host.c_str(), *port);
  std::printf("account %s%s, repository %s\n", o.username.c_str(),
              generated_password ? (" password " + o.password).c_str() : "", o.repo.c_str());
  // Standard output into a pipe is buffered in full, so without the flush a program waiting for
  // the line above would not see it while the server runs.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  sandbox.Stop();
  return 0;
}
