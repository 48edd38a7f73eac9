/*
 * Keeps settings in two places: a Config in memory, guarded by mu_, and the INI file it was read
 * from. Init loads the file through ParseConfig and Loader, and readers then get copies. The Save
 * methods change memory first; save then reads the file again, sets one key and renames a finished
 * temporary file over the old one. save_mu_ keeps these rewrites in sequence and is taken before
 * mu_, so code holding mu_ must not start a save. Hooks are copied under mu_ and called after it
 * is released.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <glog/logging.h>

#include "common/crypto.h"
#include "common/logging.h"
#include "config/ini.h"

namespace korva::config {
namespace {

std::string LoadFailure(const std::string& path) { return "导入配置文件[" + path + "]失败"; }

// Reads the typed keys of one section in order.
class Loader {
 public:
  explicit Loader(const ini::Document& doc) : doc_(doc) {}

  // `out` is written only when there is a value, so whatever default Config gave the field
  // survives a missing or empty key.
  void String(const char* section, const char* key, std::string& out, bool required = false) {
    if (auto v = Value(section, key, required)) out = *v;
  }
  void Integer(const char* section, const char* key, std::int64_t& out) {
    auto v = Value(section, key, false);
    if (!v) return;
    auto n = ParseInteger(*v);
    if (!n) {
      Fail(std::string("配置文件在[") + section + "]段下'" + key + "'不是integer");
      return;
    }
    out = *n;
  }
  void TimeValue(const char* section, const char* key, Time& out) {
    auto v = Value(section, key, false);
    if (!v) return;
    auto t = Time::ParseConfigForm(*v);
    if (!t) {
      Fail(std::string("配置文件数据错误: [") + section + "]段下[" + key + ": " + *v +
           "]不是时间类型");
      return;
    }
    out = *t;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<std::string> Value(const char* section, const char* key, bool required) {
    // After the first error every later read is skipped, so the message reported is that of the
    // first bad key in reading order.
    if (error_) return std::nullopt;
    auto v = doc_.Get(section, key);
    if (!v) {
      if (required) {
        Fail(std::string("配置文件在[") + section + "]段下没有'" + key + "'");
      }
      return std::nullopt;
    }
    // An empty value counts as not set; `required` asks only that the key exist.
    if (v->empty()) return std::nullopt;
    return v;
  }
  void Fail(std::string msg) {
    if (!error_) error_ = std::move(msg);
  }

  // Held by reference: the document must outlive the loader.
  const ini::Document& doc_;
  std::optional<std::string> error_;
};

}  // namespace

// The prefix picks the base: "0x1F" is 31, "0b101" is 5, and "0o17" and "017" are both 15. A lone
// "0" stays decimal, and "0x" without digits fails because 'x' is no octal digit.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8, text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8, text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // Parsing into an unsigned type makes from_chars refuse a second sign, so "--5" fails.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negated while still unsigned, where wrapping is defined; negating the smallest value as a
  // signed number would overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Result<Config> ParseConfig(std::string_view text, const std::string& path) {
  Result<ini::Document> doc = ini::Document::Parse(text);
  if (!doc.ok()) return FromError(LoadFailure(path));
  Config c;
  Loader l(*doc);
  l.String("http", "listen", c.Http.Listen, /*required=*/true);
  l.String("http", "env", c.Http.Env);
  l.String("http", "session-store", c.Http.SessionStore);
  l.String("http", "cachedir", c.Http.CacheDir);
  l.String("server", "api-server", c.Server.ApiServer);
  l.String("device", "device-uuid", c.Device.DeviceUUID);
  l.String("token", "token", c.Token.Token);
  l.TimeValue("token", "expire", c.Token.Expire);
  l.String("repo", "access-key", c.Repo.AccessKey);
  l.String("repo", "secret-key", c.Repo.SecretKey);
  l.String("repo", "endpoint", c.Repo.Endpoint);
  l.String("repo", "password", c.Repo.Password);
  l.String("repo", "signature-type", c.Repo.SignatureType);
  l.Integer("pool", "worker", c.Pool.Worker);
  l.Integer("pool", "job", c.Pool.Job);
  SettingSection& s = c.Repo.Setting;
  l.Integer("setting", "cpu", s.CpuNumber);
  l.Integer("setting", "job", s.JobCount);
  l.String("setting", "proxy", s.Proxy);
  l.String("setting", "cache", s.CacheDir);
  l.String("setting", "log", s.LogDir);
  l.Integer("setting", "download", s.LimitDownload);
  l.Integer("setting", "upload", s.LimitUpload);
  l.Integer("setting", "memory", s.LimitMemory);
  l.Integer("setting", "useCache", s.UseCache);
  l.Integer("setting", "useUI", s.UserUI);
  l.Integer("setting", "listingCache", s.ListingCacheMiB);
  l.Integer("setting", "listingDisk", s.ListingDiskMiB);
  l.Integer("setting", "listingAhead", s.ListingAhead);
  l.Integer("setting", "stall", s.StallMinutes);
  l.String("setting", "metrics", s.Metrics);
  // One check is enough for all the reads above, since the loader keeps its first error.
  if (l.error()) return FromError(*l.error());
  return c;
}

std::chrono::milliseconds StallPeriod(const SettingSection& setting) {
  // Negative is off as zero is; a year keeps the arithmetic far from overflow.
  const std::int64_t minutes = std::clamp<std::int64_t>(setting.StallMinutes, 0, 525600);
  return std::chrono::minutes(minutes);
}

std::vector<std::string> GetResticCfgArgs(const SettingSection& s) {
  std::vector<std::string> args;
  // With caching on and no directory set, no cache option is added at all. Limits of zero or below
  // add none either.
  if (s.UseCache != 0) {
    if (!s.CacheDir.empty()) args.push_back("--cache-dir=" + s.CacheDir);
  } else {
    args.push_back("--no-cache");
  }
  if (s.JobCount > 0) args.push_back("-o rest.connections=" + std::to_string(s.JobCount));
  if (s.LimitUpload > 0) args.push_back("--limit-upload=" + std::to_string(s.LimitUpload));
  if (s.LimitDownload > 0) {
    args.push_back("--limit-download=" + std::to_string(s.LimitDownload));
  }
  return args;
}

Store::Store(std::string path) : path_(std::move(path)) {
  fatal_ = [](const std::string& msg) {
    LOG(ERROR) << msg;
    logging::Exit(1);
  };
}

// path_ is used without a lock, here and where it is read, so set it before other threads use the
// store.
void Store::set_path(std::string path) { path_ = std::move(path); }

Result<std::string> Store::ReadFile() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return FromError(LoadFailure(path_));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file isn't a failure: inserting nothing sets the fail bit of `ss`, not the bad bit of
  // `in`, and the result is an empty string.
  if (in.bad()) return FromError(LoadFailure(path_));
  return ss.str();
}

namespace {

// A save killed between creating its temporary file and renaming it over
// the configuration leaves the temporary file: the next start removes it.
void RemoveLeftoverTemporaryFiles(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches the names WriteFileAtomically makes, a dot, the file name, a dot and six characters:
    // ".agent.ini.a1B2c3" for "agent.ini". is_regular_file follows links, hence the separate
    // symlink test.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        it->is_regular_file(ec) && !it->is_symlink(ec)) {
      LOG(WARNING) << "removing " << it->path().string() << " left by an interrupted save";
      fs::remove(it->path(), ec);
    }
  }
}

}  // namespace

Status Store::Init() {
  // Must not run beside a save, whose temporary file would match the pattern and be removed.
  RemoveLeftoverTemporaryFiles(path_);
  Result<std::string> text = ReadFile();
  if (!text.ok()) return text.error();
  Result<Config> cfg = ParseConfig(*text, path_);
  if (!cfg.ok()) return cfg.error();
  {
    MutexLock lock(&mu_);
    // Reached only after the whole file has parsed, so a failed Init leaves the old settings in
    // place. The lock ends with this block because checkSetting takes mu_ itself.
    cfg_ = std::move(*cfg);
  }
  checkSetting();
  return OkStatus();
}

Config Store::Get() const {
  MutexLock lock(&mu_);
  return cfg_;
}

void Store::Update(const std::function<void(Config&)>& change) {
  // `change` runs with mu_ held, so it must not call store methods that lock mu_. Only memory
  // changes here; the file is left to save.
  MutexLock lock(&mu_);
  change(cfg_);
}

Status Store::WriteFileAtomically(const std::string& text) const {
  namespace fs = std::filesystem;
  fs::path target(path_);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The temporary file sits in the target's own directory because rename can't cross file systems.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name into `tmpl`, which from here on names the real file.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return FromError("create temporary file in " + dir.string() + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    // The message is built first, since close and unlink may change errno.
    std::string msg = std::string(what) + " " + tmpl + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return FromError(msg);
  };
  // Keep the file's own bits where they are stricter than 0600.
  mode_t mode = 0600;
  struct stat st;
  // A 0644 file comes back as 0600 and a 0400 one stays 0400. Lacking write permission is no
  // obstacle, as `fd` is already open.
  if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 0600;
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from where it stopped.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the
  // configuration's name on an incomplete file.
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return FromError("close " + tmpl + ": " + std::strerror(errno));
  }
  if (::rename(tmpl.c_str(), path_.c_str()) != 0) {
    std::string msg = "rename " + tmpl + " to " + path_ + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return FromError(msg);
  }
  // Syncing the directory makes the rename itself durable. A failure here isn't reported, as the
  // new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return OkStatus();
}

Status Store::save(const std::string& section, const std::string& key, const std::string& value) {
  // Held from the read to the rename, so that of two concurrent saves neither overwrites the
  // other's key with stale text.
  MutexLock save_lock(&save_mu_);
  Result<std::string> text = ReadFile();
  Result<ini::Document> doc = text.ok() ? ini::Document::Parse(*text)
                                        : Result<ini::Document>(text.error());
  if (!doc.ok()) {
    std::function<void(const std::string&)> fatal;
    {
      MutexLock lock(&mu_);
      // Copied so that the handler runs without mu_ and may read the settings. save_mu_ is still
      // held, so it must not save.
      fatal = fatal_;
    }
    fatal(LoadFailure(path_));
    // Reached only when the handler returns, which a replacement set through SetFatalHandler may
    // do.
    return FromError(LoadFailure(path_));
  }
  if (Status s = doc->Set(section, key, value); !s.ok()) return s;
  return WriteFileAtomically(doc->Serialize());
}

Status Store::SaveToken(const std::string& token, const Time& expire) {
  // Memory takes the new token first and keeps it even when the file can't be written.
  Update([&](Config& c) {
    c.Token.Token = token;
    c.Token.Expire = expire;
  });
  Status s = save("token", "token", token);
  if (s.ok()) s = save("token", "expire", expire.ToConfigForm());
  if (!s.ok()) LOG(ERROR) << "[ save token ] fail to store token: " << s.error().Errmsg;
  return s;
}

Status Store::SaveRepoSignature(const std::string& signature_type, const std::string& private_key) {
  std::string key;
  {
    MutexLock lock(&mu_);
    // Copied out so that the encryption runs without the lock.
    key = repo_aes_key_;
  }
  Result<std::string> sealed = crypto::AESEncrypt(signature_type + "," + private_key, key);
  if (!sealed.ok()) {
    LOG(ERROR) << "[ repo save signature ] fail to store signature aes encrypt: "
               << sealed.error().Errmsg;
    // Leaves before Update, so a failed encryption changes neither memory nor the file.
    return sealed.error();
  }
  std::string hex = crypto::HexEncode(*sealed);
  Update([&](Config& c) { c.Repo.SignatureType = hex; });
  Status s = save("repo", "signature-type", hex);
  if (!s.ok()) {
    LOG(ERROR) << "[ repo save signature-type ] fail to store signature-type: " << s.error().Errmsg;
  }
  return s;
}

Status Store::SaveRepoConfig(const ReportConfig& repo) {
  auto seal = [&](const std::string& value) {
    Result<std::string> r = crypto::RSAEncrypt(repo.PublicKey, value);
    return r.ok() ? *r : std::string();
  };
  std::string password = seal(repo.RepoPassword);
  std::string endpoint = seal(repo.Endpoint);
  std::string secret = seal(repo.SecretKey);
  std::string access = seal(repo.AccessKey);
  Update([&](Config& c) {
    c.Repo.Password = password;
    c.Repo.Endpoint = endpoint;
    c.Repo.SecretKey = secret;
    c.Repo.AccessKey = access;
    c.Repo.SignatureType = repo.SignatureVersion();
  });
  // The pairs hold references to the strings sealed above. Each save rewrites the whole file, and
  // the first failure ends the loop with the earlier keys already stored.
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"access-key", access},
                                   {"secret-key", secret},
                                   {"endpoint", endpoint},
                                   {"password", password}}) {
    if (Status s = save("repo", key, value); !s.ok()) return s;
  }
  checkSetting();
  return OkStatus();
}

std::vector<std::string> Store::GetResticCfgArgs() const {
  MutexLock lock(&mu_);
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  return config::GetResticCfgArgs(cfg_.Repo.Setting);
}

void Store::checkSetting() {
  std::string proxy;
  ProxyHook hook;
  {
    MutexLock lock(&mu_);
    proxy = cfg_.Repo.Setting.Proxy;
    hook = proxy_hook_;
  }
  // Called on copies outside the lock, so the hook may use the store.
  if (!hook) return;
  if (proxy.empty()) {
    hook(std::nullopt);
  } else if (boost::urls::parse_uri_reference(proxy)) {
    hook(proxy);
  }
}

void Store::SetProxyHook(ProxyHook hook) {
  MutexLock lock(&mu_);
  // Only stores the hook; it first hears of a proxy at the next checkSetting, so set it before
  // Init to get the loaded value.
  proxy_hook_ = std::move(hook);
}

void Store::SetRepoAesKey(std::string key) {
  MutexLock lock(&mu_);
  repo_aes_key_ = std::move(key);
}

std::string Store::RepoAesKey() const {
  MutexLock lock(&mu_);
  return repo_aes_key_;
}

void Store::SetFatalHandler(std::function<void(const std::string&)> handler) {
  MutexLock lock(&mu_);
  fatal_ = std::move(handler);
}

Store& Instance() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race to it.
  static Store store;
  return store;
}

}  // namespace korva::config
