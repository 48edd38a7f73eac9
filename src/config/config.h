// The agent's configuration file and the process-wide record `Instance`.
//
// The file is read once at start. Afterwards single keys are written back
// (device binding, token refresh) by rewriting the file from its current
// content on disk; other keys, their order and comments are kept. Saves are
// serialised inside the process and each rewrite is atomic (temporary file,
// fsync, rename), so the file is never seen half-written, and it is kept at
// mode 0600 or stricter since it holds credentials.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/records.h"
#include "common/time.h"

namespace korva::config {

struct ServerSection {
  std::string ApiServer;
};
struct DeviceSection {
  std::string DeviceUUID;
};
struct HttpSection {
  std::string Listen, Env, CacheDir, SessionStore;
};
struct SettingSection {
  std::int64_t CpuNumber = 0;
  std::int64_t JobCount = 0;
  std::string Proxy, CacheDir, LogDir;
  std::int64_t LimitDownload = 0, LimitUpload = 0, LimitMemory = 0;
  std::int64_t UseCache = 0, UserUI = 0;
  std::int64_t ListingCacheMiB = 0;  // snapshot listings kept; 0: the default
  // Snapshot listings kept on disk, MiB; 0: the default, below 0: none.
  std::int64_t ListingDiskMiB = 0;
  // A backup run's snapshot is listed ahead of its first request; 0: not.
  std::int64_t ListingAhead = 1;
  // Minutes a backup, restore, listing, removal or database dump may make
  // no progress before it is stopped, however long it has run. 0: no limit.
  std::int64_t StallMinutes = 30;
  // The console's /metrics: a bearer token, "local" (loopback peers, no
  // token) or empty (off).
  std::string Metrics;
};

// The limit above as a period; zero when off.
std::chrono::milliseconds StallPeriod(const SettingSection& setting);
struct RepoSection {
  // Sealed forms, or plain text when SignatureType begins with "S3v".
  std::string AccessKey, SecretKey, Endpoint, Password, SignatureType;
  SettingSection Setting;
};
struct TokenSection {
  std::string Token;
  Time Expire;
};
struct PoolSection {
  std::int64_t Worker = 0, Job = 0;
};

struct Config {
  ServerSection Server;
  DeviceSection Device;
  HttpSection Http;
  RepoSection Repo;
  TokenSection Token;
  PoolSection Pool;
};

// Parses an integer in base 10, or 16/8/2 after 0x, 0 or 0o, 0b.
std::optional<std::int64_t> ParseInteger(std::string_view text);

// Builds `Config` from the file's text. Errors carry the message that the
// agent logs before it ends.
Result<Config> ParseConfig(std::string_view text, const std::string& path);

// The repository tool's tuning options.
std::vector<std::string> GetResticCfgArgs(const SettingSection& setting);

// Routes the REST client: a proxy URL, or nullopt for the platform default
// (which honours the usual proxy environment variables).
using ProxyHook = std::function<void(const std::optional<std::string>& proxy)>;

class Store {
 public:
  explicit Store(std::string path = "conf/conf.ini");

  const std::string& path() const { return path_; }
  // Only at start, before any other thread uses the store.
  void set_path(std::string path);

  // Loads the file and applies the proxy setting.
  Status Init();

  // A copy of the current record; safe from any thread.
  Config Get() const;

  // Rewrites one key of the file from its content on disk. Doesn't touch
  // the record. A file that can no longer be loaded is fatal (see
  // set_fatal_handler); the result of the write is returned.
  Status save(const std::string& section, const std::string& key, const std::string& value);

  Status SaveToken(const std::string& token, const Time& expire);
  // Seals "signatureType,privateKey" with the installation's AES key.
  Status SaveRepoSignature(const std::string& signature_type, const std::string& private_key);
  Status SaveRepoConfig(const ReportConfig& repo);
  // Changes the record in memory only (the file is untouched).
  void Update(const std::function<void(Config&)>& change);

  std::vector<std::string> GetResticCfgArgs() const;

  // Applies `Setting.Proxy` through the proxy hook.
  void checkSetting();

  void SetProxyHook(ProxyHook hook);
  void SetRepoAesKey(std::string key);
  std::string RepoAesKey() const;
  // Called with the message when a save finds the file unloadable; the
  // default logs it and ends the process with status 1.
  void SetFatalHandler(std::function<void(const std::string&)> handler);

 private:
  Result<std::string> ReadFile() const;
  Status WriteFileAtomically(const std::string& text) const;

  std::string path_;
  Mutex save_mu_ ABSL_ACQUIRED_BEFORE(mu_);  // one rewrite of the file at a time
  mutable Mutex mu_;
  Config cfg_ ABSL_GUARDED_BY(mu_);
  ProxyHook proxy_hook_ ABSL_GUARDED_BY(mu_);
  std::string repo_aes_key_ ABSL_GUARDED_BY(mu_);
  std::function<void(const std::string&)> fatal_ ABSL_GUARDED_BY(mu_);
};

// The process-wide record, created empty before anything else runs.
Store& Instance();

}  // namespace korva::config
