/*
 * Settles three secrets, each from the environment lookup first and from secrets.ini otherwise,
 * and gives none of them out unless all pass their checks. The file is created or read only when
 * the lookup leaves a gap. LoadSecrets keeps nothing itself: the result has to be passed to
 * SetInstallationSecrets before InstallationSecrets can return it. That shared record has no lock,
 * so it must be set before other threads read it.
 */
#include "config/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "config/ini.h"

namespace korva::config {
namespace {

constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An empty string passes, so LoadSecrets tests emptiness or length as well.
bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

Status CreateFile(const std::string& path) {
  Secrets fresh{crypto::RandomString(80, "0123456789abcdef"), crypto::RandomString(10, kAlnum),
                crypto::RandomString(16, kAlnum)};
  std::string text = "[secrets]\njwt-secret = " + fresh.JwtSecret +
                     "\nsession-secret = " + fresh.SessionSecret +
                     "\nrepo-aes-key = " + fresh.RepoAesKey + "\n";
  // O_EXCL: never overwrite a file another agent created meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Losing the race counts as success, as LoadSecrets then reads the file that is there.
    if (errno == EEXIST) return OkStatus();
    return FromError("create " + path + ": " + std::strerror(errno));
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  bool ok = n == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Saved now because close and unlink may change errno.
  int err = errno;
  ::close(fd);
  // A partial file must go: the next start would find it existing and read it instead of making a
  // new one.
  if (!ok) {
    ::unlink(path.c_str());
    return FromError("write " + path + ": " + std::strerror(err));
  }
  return OkStatus();
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the file supplies the value.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string SecretsPath(const std::string& config_path) {
  std::filesystem::path p(config_path);
  return (p.parent_path() / "secrets.ini").string();
}

Result<Secrets> LoadSecrets(const std::string& config_path, const EnvLookup& env) {
  auto jwt = env(kJwtSecretEnv), session = env(kSessionSecretEnv), aes = env(kRepoAesKeyEnv);
  std::string path = SecretsPath(config_path);
  if (!jwt || !session || !aes) {
    if (!std::filesystem::exists(path)) {
      if (Status s = CreateFile(path); !s.ok()) return s.error();
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // Catches a failed open. An empty file gets past this and fails the value checks below.
    if (!in) return FromError("can't read the secrets file " + path);
    Result<ini::Document> doc = ini::Document::Parse(ss.str());
    if (!doc.ok()) {
      return FromError("the secrets file " + path + " is malformed: " + doc.error().Errmsg);
    }
    if (!jwt) jwt = doc->Get("secrets", "jwt-secret");
    if (!session) session = doc->Get("secrets", "session-secret");
    if (!aes) aes = doc->Get("secrets", "repo-aes-key");
  }
  // A key missing from the file becomes empty and fails below; values from the environment go
  // through the same checks.
  Secrets s{jwt.value_or(""), session.value_or(""), aes.value_or("")};
  if (s.JwtSecret.empty() || !Printable(s.JwtSecret)) {
    return FromError(
        "setting JwtSecret (jwt-secret or KORVANEST_JWT_SECRET) must be "
        "non-empty printable text");
  }
  if (s.SessionSecret.empty() || !Printable(s.SessionSecret)) {
    return FromError(
        "setting SessionSecret (session-secret or "
        "KORVANEST_SESSION_SECRET) must be non-empty printable text");
  }
  if (s.RepoAesKey.size() != 16 || !Printable(s.RepoAesKey)) {
    return FromError(
        "setting RepoAesKey (repo-aes-key or KORVANEST_REPO_AES_KEY) "
        "must be 16 printable characters");
  }
  return s;
}

namespace {
Secrets& Holder() {
  // Built on first use, so code run during static initialisation can call it.
  static Secrets s;
  return s;
}
}  // namespace

const Secrets& InstallationSecrets() { return Holder(); }
void SetInstallationSecrets(Secrets s) { Holder() = std::move(s); }

}  // namespace korva::config
