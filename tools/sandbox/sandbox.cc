/*
 * Answers the agents' and console's HTTP API from in-memory maps, with a separate set of control
 * routes through which a test reads recorded requests, injects failures and changes the account.
 * Each request enters through Serve, which takes the one mutex, records the request, lets an
 * injected failure answer first, and otherwise routes it to a handler that returns a Reply.
 * Handlers mark the objects they change, and Serve writes those to the optional state file before
 * it answers. Start loads that file before it binds the port and starts the listening thread; Stop
 * must join that thread before the state is destroyed.
 */
#include "sandbox/sandbox.h"

#include <httplib.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "common/strings.h"
#include "sandbox/state_file.h"

namespace korva::sandbox {
namespace {

namespace bj = boost::json;

// Recorded requests keep their whole bodies, so the oldest are dropped beyond this number.
constexpr std::size_t kMaxRecorded = 2000;
constexpr std::size_t kMaxCaptchas = 1000;
// What the server answers a login whose verification code is wrong.
constexpr char kWrongCaptcha[] = "验证码错误";
constexpr char kTokenAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The kinds of object in the state file, and its one counter.
constexpr char kTokenKind[] = "token";
// The kind names are written into the state file with each object. Renaming one makes LoadState
// reject existing rows as an unknown kind.
constexpr char kDeviceKind[] = "device";
constexpr char kJobKind[] = "job";
constexpr char kTaskKind[] = "task";
// If this name changed, the counter read from an existing file would count as 0, and the next id
// would come from the highest stored object alone.
constexpr char kNextIdCounter[] = "next_id";

// A handler's answer before it is serialized: the HTTP status and the JSON envelope built by Ok or
// Fail.
struct Reply {
  int status = 200;
  bj::value body;
};

// Builds the success envelope. Without data the member is still present, as JSON null; total_count
// appears only when a total is passed, which the list routes do.
Reply Ok(bj::value data = nullptr, std::optional<std::int64_t> total = {}) {
  bj::object env{{"errcode", 0}, {"errmsg", "success"}, {"data", std::move(data)}};
  if (total) env["total_count"] = *total;
  return Reply{200, std::move(env)};
}

// Builds the error envelope, which has no data member. The HTTP status and errcode are separate
// values, and callers choose both.
Reply Fail(int status, std::int64_t code, std::string_view message) {
  return Reply{status, bj::object{{"errcode", code}, {"errmsg", message}}};
}

// Strict decimal parse: an optional leading minus and then digits only, so "", "-", "+5" and "5x"
// all give nullopt. "-12" is read as 12 and negated at the end.
std::optional<std::int64_t> ToInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  // At most 18 digits are accepted. The largest such number, 999999999999999999, fits in 64 bits,
  // so the multiplication below can't overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// A fresh RSA-2048 key pair: SubjectPublicKeyInfo PEM and PKCS#1 PEM.
korva::Result<std::pair<std::string, std::string>> NewKeyPair() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (key == nullptr) return FromError("rsa key generation failed");
  // From here the key is released on every return path, while the BIOs and the encoder context are
  // freed by hand.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> owned(key, EVP_PKEY_free);
  // Takes over the BIO and frees it. The text must be copied first, because the data pointer
  // points into the BIO's own memory.
  auto to_text = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  BIO* pub = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PUBKEY(pub, key) != 1) {
    BIO_free(pub);
    return FromError("public key encoding failed");
  }
  std::string public_pem = to_text(pub);

  // "type-specific" selects the key type's own traditional structure, which for RSA is PKCS#1;
  // asking for another structure would change the PEM header and contents that devices receive.
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (ctx == nullptr) return FromError("private key encoder unavailable");
  BIO* priv = BIO_new(BIO_s_mem());
  int ok = OSSL_ENCODER_to_bio(ctx, priv);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) {
    BIO_free(priv);
    return FromError("private key encoding failed");
  }
  return std::make_pair(public_pem, to_text(priv));
}

// Accounts are built from the options at construction and are not kept in the state file. Their
// ids are fixed, 1 for the user and 2 for the administrator, so stored tokens and devices still
// refer to the right account after a restart.
struct Account {
  std::int64_t user_id = 0;
  std::int64_t tenant_id = 1;
  std::string username, password;
  std::vector<std::string> roles;
};

// What a bearer token stands for. Handlers take the calling user from here rather than from the
// request body.
struct TokenOwner {
  std::int64_t user_id = 0;
  std::string device_uuid;  // empty for a user's token
};

// A backup task as the server keeps it: the record sent to clients plus reported values that have
// no place in it. SaveState and LoadState carry these extra members beside the record's own, so a
// new one must be added to both.
struct Task {
  TbBackupTask record;
  std::int64_t progress = 0;
  std::string log;
  std::int64_t free_size = 0;
};

// A prepared answer for requests with this exact path. With times above 0 it is used that many
// times and then removed.
struct InjectedFailure {
  std::string method;  // empty: any
  std::string path;
  int status = 500;
  std::string body;
  std::int64_t times = 0;  // 0: until cleared
};

// Combines the stored record with the last reported progress and log into the form that the task
// routes return. The freed size is left out; it shows only in the control state.
TaskResult ToTaskResult(const Task& t) {
  TaskResult r;
  r.Type = t.record.JobType;
  r.JobID = t.record.BackupJobID;
  r.TaskID = t.record.ID;
  r.Progress = t.progress;
  r.Status = t.record.Status;
  r.LastDataSize = t.record.LastDataSize;
  r.Log = t.log;
  r.SnapshotHash = t.record.SnapshotHash;
  r.NewDataSize = t.record.NewDataSize;
  r.NewFileCount = t.record.NewFileCount;
  r.CreatedAt = t.record.CreatedAt;
  r.UpdatedAt = t.record.UpdatedAt;
  return r;
}

// A job stores its sources as the text of a JSON array, not as a list: the paths /a and /b become
// ["/a","/b"].
std::string SourceText(const std::vector<std::string>& paths) {
  bj::array a;
  for (const auto& p : paths) a.emplace_back(p);
  return bj::serialize(a);
}

// Splits "/v1/job/5" into {"v1", "job", "5"}; repeated slashes count once.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// page <= 0 is 1; per_page <= 0 is 20.
template <class T>
std::vector<T> Page(const std::vector<T>& all, std::int64_t page, std::int64_t per_page) {
  if (page <= 0) page = 1;
  if (per_page <= 0) per_page = 20;
  std::vector<T> out;
  std::int64_t start = (page - 1) * per_page;
  for (std::int64_t i = start; i < static_cast<std::int64_t>(all.size()) && i < start + per_page;
       ++i) {
    out.push_back(all[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace

// Holds all server state and the request handlers. Apart from Serve, the methods don't lock: they
// expect mu to be held already, and since it is not recursive, a handler that locked it again
// would deadlock.
struct Sandbox::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    // Reads the options member, since the parameter has been moved from by now. The
    // administrator's account exists only when a password was given for it.
    accounts.push_back(Account{1, 1, options.username, options.password, {"user"}});
    if (!options.admin_password.empty()) {
      accounts.push_back(
          Account{2, 1, options.admin_username, options.admin_password, {"user", "tenant:admin"}});
    }
  }

  Options options;
  httplib::Server server;
  std::thread thread;

  std::mutex mu;  // guards everything below
  std::vector<Account> accounts;
  std::map<std::string, TokenOwner> tokens;
  std::map<std::string, Device> devices;  // by uuid
  std::map<std::int64_t, TbBackupJob> jobs;
  std::map<std::int64_t, Task> tasks;
  std::map<std::string, std::string> captchas;  // id -> code
  std::deque<std::string> captcha_order;        // ids, oldest first
  std::deque<bj::object> recorded;
  std::vector<InjectedFailure> failures;
  bool frozen = false;
  std::int64_t storage_size = 0;
  std::int64_t used_size = 0;
  std::int64_t next_id = 1;
  // The state file, when there is one; the objects the current request
  // changed, by kind and id, and the counter as last saved.
  std::unique_ptr<StateFile> state;
  // A set, so an object changed several times in one request, or again after a failed save, is
  // written once with its latest contents.
  std::set<std::pair<std::string, std::string>> changed;
  std::int64_t saved_next_id = 0;

  // Marks an object for SaveState. Without a state file nothing is marked, because nothing would
  // ever clear the set and it would grow with each change.
  void Changed(const char* kind, std::string id) {
    if (state) changed.emplace(kind, std::move(id));
  }

  // Fills the maps from the state file, one row at a time through the load callback; the first bad
  // row ends it with an error. Accounts, verification codes, recorded requests, injected failures
  // and the frozen flag are not in the file and start afresh.
  Status LoadState() {
    auto file = StateFile::Open(options.state_file);
    if (!file.ok()) return file.error();
    std::int64_t highest = 0;
    auto load = [&](const StateFile::Row& row) -> Status {
      auto parsed = json::ParseValue(row.json);
      if (!parsed.ok()) return parsed.error();
      if (row.kind == kTokenKind) {
        TokenOwner owner;
        if (!parsed->is_object()) return FromError("not an object");
        json::Reader rd(parsed->get_object());
        rd("user_id", owner.user_id);
        rd("device_uuid", owner.device_uuid);
        tokens[row.id] = std::move(owner);
      } else if (row.kind == kDeviceKind) {
        auto d = json::FromJson<Device>(*parsed);
        if (!d.ok()) return d.error();
        // Devices, jobs and tasks draw their ids from one counter, so a single maximum over all
        // three kinds is enough.
        highest = std::max(highest, d->DeviceID);
        devices[row.id] = std::move(*d);
      } else if (row.kind == kJobKind) {
        auto j = json::FromJson<TbBackupJob>(*parsed);
        if (!j.ok()) return j.error();
        highest = std::max(highest, j->ID);
        jobs[j->ID] = std::move(*j);
      } else if (row.kind == kTaskKind) {
        Task t;
        if (Status s = json::ReadInto(*parsed, t.record); !s.ok()) return s;
        json::Reader rd(parsed->get_object());
        rd("progress", t.progress);
        rd("log", t.log);
        rd("free_size", t.free_size);
        highest = std::max(highest, t.record.ID);
        tasks[t.record.ID] = std::move(t);
      } else {
        return FromError("unknown kind");
      }
      return OkStatus();
    };
    std::map<std::string, std::int64_t> counters;
    if (Status s = (*file)->Load(load, counters); !s.ok()) return s;
    // Ids are never handed out twice, even from a file whose counter fell
    // behind its objects.
    next_id = std::max({next_id, counters[kNextIdCounter], highest + 1});
    saved_next_id = next_id;
    // Set only after everything loaded, so a failed load leaves state null and nothing can be
    // saved over a file that was read in part.
    state = std::move(*file);
    return OkStatus();
  }

  // Writes what the request changed in one transaction; on failure the
  // changes stay marked and go with the next request's.
  Status SaveState() {
    // The counter is compared as well as the set, so an id handed out without a marked object
    // would still be saved.
    if (!state || (changed.empty() && next_id == saved_next_id)) return OkStatus();
    std::vector<StateFile::Row> rows;
    for (const auto& [kind, id] : changed) {
      bj::object o;
      if (kind == kTokenKind) {
        // at() relies on marked objects staying in their maps. Tokens, devices, jobs and tasks are
        // never erased here: deleting a job or task only sets a flag. Code that erased one would
        // make this throw.
        const TokenOwner& owner = tokens.at(id);
        o = bj::object{{"user_id", owner.user_id}, {"device_uuid", owner.device_uuid}};
      } else if (kind == kDeviceKind) {
        o = json::ToJsonObject(devices.at(id));
      } else if (kind == kJobKind) {
        o = json::ToJsonObject(jobs.at(std::stoll(id)));
      } else {
        const Task& t = tasks.at(std::stoll(id));
        o = json::ToJsonObject(t.record);
        o["progress"] = t.progress;
        o["log"] = t.log;
        o["free_size"] = t.free_size;
      }
      rows.push_back({kind, id, bj::serialize(o)});
    }
    // The marks are cleared only after the save succeeded; clearing them earlier would lose the
    // changes of a failed one.
    if (Status s = state->Save(rows, {{kNextIdCounter, next_id}}); !s.ok()) return s;
    changed.clear();
    saved_next_id = next_id;
    return OkStatus();
  }

  // Registers a random 40-character token for the owner and marks it for saving. Older tokens of
  // the same owner stay valid, so several logins can be in use side by side.
  std::string NewToken(TokenOwner owner) {
    std::string t = crypto::RandomString(40, kTokenAlphabet);
    tokens[t] = std::move(owner);
    Changed(kTokenKind, t);
    return t;
  }

  // Looks up the token of the Authorization header. The "Bearer " prefix must match exactly,
  // including case; a missing header, another scheme and an unknown token all give nullopt, which
  // Route answers with 401.
  std::optional<TokenOwner> Caller(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.rfind(kBearer, 0) != 0) return std::nullopt;
    auto it = tokens.find(auth.substr(kBearer.size()));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  const Account* AccountById(std::int64_t id) const {
    for (const auto& a : accounts) {
      if (a.user_id == id) return &a;
    }
    return nullptr;
  }

  // Keeps a copy of the request for the control route, before any handler or injected failure sees
  // it, so refused and failed requests are recorded too.
  void Record(const httplib::Request& req) {
    bj::object headers;
    for (const auto& [k, v] : req.headers) {
      auto it = headers.find(k);
      if (it == headers.end()) {
        headers[k] = v;
      } else {
        // A header sent more than once is joined into one value: "a" and "b" become "a, b".
        headers[k] = std::string(it->value().as_string()) + ", " + v;
      }
    }
    size_t q = req.target.find('?');
    bj::object r{{"method", req.method},
                 {"path", req.target.substr(0, q)},
                 {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                 {"headers", std::move(headers)},
                 {"body", req.body}};
    recorded.push_back(std::move(r));
    while (recorded.size() > kMaxRecorded) recorded.pop_front();
  }

  // Finds the first injected failure for this request, in the order they were added, and uses up
  // one of its times. The path is compared as text, without the query and without merging slashes,
  // so "/v1//job" misses a failure set for "/v1/job" although both reach the same handler.
  std::optional<InjectedFailure> TakeFailure(const std::string& method, const std::string& path) {
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (it->path != path) continue;
      // Copied before the erase, which would leave the iterator invalid. With times 2 the first
      // match lowers it to 1 and the second to 0, which removes it; an entry that starts at 0
      // skips the countdown and stays.
      InjectedFailure f = *it;
      if (it->times > 0 && --it->times == 0) failures.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // The base set through the control route plus the new data of tasks whose backend data still
  // exists. With a base of 100 and tasks of 30 and 20, the second already removed from the
  // backend, the result is 130. Marking a task deleted doesn't lower it; delete_result does.
  std::int64_t UsedSize() const {
    std::int64_t used = used_size;
    for (const auto& [id, t] : tasks) {
      if (!t.record.BackendDeleted) used += t.record.NewDataSize;
    }
    return used;
  }

  // Entry point of every request. The lock is held until the answer is built and any state is
  // saved, so requests are handled one at a time and handlers may keep references into the maps.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    size_t q = req.target.find('?');
    std::string path = req.target.substr(0, q);
    // Control requests are neither recorded nor subject to injected failures, so a test can
    // inspect and reset the server without disturbing what it measures. Their changes are not
    // written to the state file.
    if (path.rfind("/_control/", 0) == 0) {
      std::lock_guard lock(mu);
      Write(res, Control(req, Segments(path)));
      return;
    }
    // Package downloads need no token, but they are recorded and can be made to fail like API
    // requests.
    if (path.rfind("/v1/package/", 0) == 0 && req.method == "GET") {
      std::lock_guard lock(mu);
      Record(req);
      if (auto f = TakeFailure(req.method, path)) return WriteRaw(res, *f);
      return Package(res);
    }
    std::lock_guard lock(mu);
    Record(req);
    if (auto f = TakeFailure(req.method, path)) return WriteRaw(res, *f);
    Reply reply = Route(req, Segments(path));
    // Saved before the answer is written, so a client is not told of success for something the
    // file doesn't hold. On failure the change remains in memory and the client gets a 500.
    if (Status s = SaveState(); !s.ok()) {
      std::fprintf(stderr, "korva-sandbox: %s\n", s.error().Errmsg.c_str());
      reply = Fail(500, 100500, "state not saved: " + s.error().Errmsg);
    }
    Write(res, reply);
  }

  // Sends the injected body exactly as given, without parsing it, so a test can also return broken
  // JSON or an empty body.
  static void WriteRaw(httplib::Response& res, const InjectedFailure& f) {
    res.status = f.status;
    res.set_content(f.body, "application/json");
  }

  static void Write(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    res.set_content(bj::serialize(r.body), "application/json; charset=utf-8");
  }

  // Serves the same file whatever name follows /v1/package/, so the three download links of
  // CheckUpdate lead to one package. The file is read on each request, and a replaced one is
  // served at once.
  void Package(httplib::Response& res) {
    std::ifstream in(options.package_file, std::ios::binary);
    if (options.package_file.empty() || !in) {
      res.status = 404;
      res.set_content("no package", "text/plain");
      return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    res.status = 200;
    res.set_content(ss.str(), "application/octet-stream");
  }

  template <class R>
  static std::optional<R> BodyAs(const httplib::Request& req) {
    // The parse error is dropped; callers only see nullopt and answer 400 themselves.
    korva::Result<R> r = json::Parse<R>(req.body);
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  }

  // Handles the test controls. The first segment is "_control" and the second names the control;
  // any further segments are ignored.
  Reply Control(const httplib::Request& req, const std::vector<std::string>& seg) {
    std::string what = seg.size() >= 2 ? seg[1] : "";
    if (what == "requests" && req.method == "GET") {
      bj::array all;
      for (const auto& r : recorded) all.push_back(r);
      return Ok(std::move(all), static_cast<std::int64_t>(recorded.size()));
    }
    if (what == "requests" && req.method == "DELETE") {
      recorded.clear();
      return Ok();
    }
    if (what == "fail" && req.method == "DELETE") {
      failures.clear();
      return Ok();
    }
    if (what == "state" && req.method == "GET") {
      // Deleted jobs and tasks are included, so a test can check the flags that ordinary lists
      // hide.
      bj::array devs, js, ts;
      for (const auto& [u, d] : devices) devs.push_back(json::ToJson(d));
      for (const auto& [id, j] : jobs) js.push_back(json::ToJson(j));
      for (const auto& [id, t] : tasks) {
        bj::object tj = json::ToJsonObject(t.record);
        tj["free_size"] = t.free_size;
        ts.push_back(std::move(tj));
      }
      return Ok(bj::object{
          {"devices", std::move(devs)}, {"jobs", std::move(js)}, {"tasks", std::move(ts)}});
    }
    // The controls below need a JSON object, while those above work without a body. An unknown
    // control name sent without one therefore gets 400, not 404.
    auto body = json::ParseValue(req.body);
    if (!body.ok() || !body->is_object()) return Fail(400, 100400, "参数错误");
    const bj::object& o = body->get_object();
    // A missing member and one of another type read alike: text gives an empty string and number
    // gives nullopt, so each control decides what absence means.
    auto text = [&](std::string_view k) {
      const bj::value* v = json::Find(o, k);
      return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    auto number = [&](std::string_view k) -> std::optional<std::int64_t> {
      const bj::value* v = json::Find(o, k);
      if (v == nullptr || !v->is_int64()) return std::nullopt;
      return v->get_int64();
    };
    if (what == "fail" && req.method == "POST") {
      InjectedFailure f;
      f.method = text("method");
      f.path = text("path");
      f.status = static_cast<int>(number("status").value_or(500));
      f.body = text("body");
      f.times = number("times").value_or(0);
      if (f.path.empty()) return Fail(400, 100400, "参数错误");
      failures.push_back(std::move(f));
      return Ok();
    }
    if (what == "version" && req.method == "POST") {
      std::string version = text("version_number");
      if (version.empty()) return Fail(400, 100400, "参数错误");
      // Takes effect for the next CheckUpdate. The package file is replaced only when one is
      // named.
      options.client_version = version;
      if (std::string file = text("package_file"); !file.empty()) options.package_file = file;
      return Ok();
    }
    if (what == "account" && req.method == "POST") {
      // Only members that are present with the right type change, so one call can set the frozen
      // flag and leave both sizes alone.
      if (const bj::value* v = json::Find(o, "frozen"); v != nullptr && v->is_bool()) {
        frozen = v->get_bool();
      }
      if (auto n = number("storage_size")) storage_size = *n;
      if (auto n = number("used_size")) used_size = *n;
      return Ok();
    }
    return Fail(404, 100404, "not found");
  }

  // Chooses the handler by method, number of segments and names. The open routes must stay above
  // the token check, and everything below it can rely on a known caller. Without a valid token
  // even an unknown path under v1 gets 401 rather than 404.
  Reply Route(const httplib::Request& req, const std::vector<std::string>& seg) {
    const std::string& m = req.method;
    if (seg.empty() || seg[0] != "v1") return Fail(404, 100404, "not found");
    std::string s1 = seg.size() > 1 ? seg[1] : "";
    size_t n = seg.size();

    // Open routes.
    if (m == "GET" && n == 2 && s1 == "captcha") return Captcha();
    if (m == "POST" && n == 3 && s1 == "console" && seg[2] == "login") return Login(req);
    if (m == "POST" && n == 2 && s1 == "ping") return Ping(req);

    std::optional<TokenOwner> caller = Caller(req);
    if (!caller) return Fail(401, 100401, "未认证");

    if (m == "GET" && n == 3 && s1 == "version" && seg[2] == "check_update")
      return CheckUpdate(req);
    if (m == "POST" && n == 2 && s1 == "refresh_token") return Refresh(*caller);
    if (m == "POST" && n == 2 && s1 == "device") return InitDevice(req, *caller);
    if (m == "GET" && n == 3 && s1 == "device") return DeviceByUuid(seg[2]);
    if (m == "GET" && n == 2 && s1 == "devices") return Devices(req, *caller);
    if (m == "GET" && n == 3 && s1 == "user") return User(seg[2]);
    if (m == "GET" && n == 4 && s1 == "user" && seg[3] == "backends") return Backends(seg[2]);
    if (m == "POST" && n == 2 && s1 == "job") return CreateJob(req);
    if (n == 3 && s1 == "job") {
      auto id = ToInt(seg[2]);
      // The id is checked before the map is indexed, because operator[] would add an empty job for
      // an unknown one. A deleted job is still found here and can be read.
      if (!id || !jobs.count(*id)) return Fail(404, 100404, "任务不存在");
      if (m == "GET") return Ok(json::ToJson(jobs[*id]));
      if (m == "PUT") return UpdateJob(req, jobs[*id]);
      if (m == "DELETE") {
        Changed(kJobKind, std::to_string(*id));
        // The job stays in the map with its flag set, and the higher Version lets a client that
        // compares versions notice the deletion.
        jobs[*id].Deleted = true;
        jobs[*id].Version++;
        jobs[*id].UpdatedAt = Time::Now();
        return Ok();
      }
    }
    if (m == "GET" && n == 2 && s1 == "jobs") return Jobs(req);
    if (m == "POST" && n == 2 && s1 == "task") return CreateTask(req, *caller);
    if (m == "GET" && n == 3 && s1 == "tasks" && seg[2] == "deleted") return DeletedTasks(req);
    if (m == "GET" && n == 2 && s1 == "tasks") return Tasks(req);
    if (n >= 3 && s1 == "task") {
      auto id = ToInt(seg[2]);
      if (!id || !tasks.count(*id)) return Fail(404, 100404, "task not found");
      Task& t = tasks[*id];
      if (n == 3 && m == "GET") return Ok(json::ToJson(ToTaskResult(t)));
      if (n == 3 && m == "PUT") return ReportTask(req, t);
      if (n == 3 && m == "DELETE") {
        Changed(kTaskKind, std::to_string(*id));
        // First step of a deletion: the task leaves Tasks and appears in DeletedTasks, while its
        // data still counts as used.
        t.record.Deleted = true;
        t.record.UpdatedAt = Time::Now();
        return Ok();
      }
      if (n == 4 && m == "POST" && seg[3] == "delete_result") {
        auto r = BodyAs<DeletedTaskResult>(req);
        if (!r) return Fail(400, 100400, "参数错误");
        t.free_size = r->FreeSize;
        // Second step: the agent reports the data removed. The task then leaves DeletedTasks and
        // no longer counts in UsedSize.
        t.record.BackendDeleted = true;
        Changed(kTaskKind, std::to_string(*id));
        return Ok();
      }
    }
    return Fail(404, 100404, "not found");
  }

  Reply Captcha() {
    std::string id = crypto::RandomString(20, kTokenAlphabet);
    std::string value = crypto::RandomString(4, "0123456789");
    // Codes nobody used don't pile up: the oldest go first.
    captcha_order.push_back(id);
    // The 1001st code pushes out the first. Ids already used by a login are still in this queue,
    // and erasing them from the map again does nothing.
    while (captcha_order.size() > kMaxCaptchas) {
      captchas.erase(captcha_order.front());
      captcha_order.pop_front();
    }
    captchas[id] = value;
    // A stand-in has no image to draw: the code is handed out as text.
    return Ok(bj::object{{"captcha_id", id}, {"captcha_image", value}});
  }

  Reply Login(const httplib::Request& req) {
    auto body = json::ParseValue(req.body);
    if (!body.ok() || !body->is_object()) return Fail(400, 100400, "参数错误");
    std::string username, password, captcha_id, captcha_value;
    json::Reader rd(body->get_object());
    rd("username", username);
    rd("password", password);
    rd("captcha_id", captcha_id);
    rd("captcha_value", captcha_value);
    // A code answers one login attempt, right or wrong, as on a real
    // server; an unknown one is as wrong as a wrong one.
    auto code = captchas.find(captcha_id);
    // Compared before the erase, since the iterator is invalid afterwards. The code is used up
    // even when the password turns out wrong, so each attempt needs a new one from Captcha.
    const bool code_right = code != captchas.end() && code->second == captcha_value;
    if (code != captchas.end()) captchas.erase(code);
    if (!code_right) return Fail(400, 100400, kWrongCaptcha);
    for (const Account& a : accounts) {
      // An account with an empty password can't log in, so an empty password in the request never
      // matches.
      if (a.username == username && !a.password.empty() && a.password == password) {
        TokenData t;
        t.Token = NewToken(TokenOwner{a.user_id, ""});
        t.UserID = a.user_id;
        t.TenantID = a.tenant_id;
        t.Roles = a.roles;
        t.Expire = Time::Now();
        t.Expire.instant += absl::Hours(24);
        return Ok(json::ToJson(t));
      }
    }
    return Fail(400, 100400, "用户名或密码错误");
  }

  // Reached without a token: the device is known by its uuid alone. An unknown device gets 404
  // even while the account is frozen, because that check comes first.
  Reply Ping(const httplib::Request& req) {
    std::string uuid = req.get_param_value("device_uuid");
    if (!devices.count(uuid)) return Fail(404, 100404, "设备不存在");
    if (frozen) return Fail(403, 100800, "用户已被冻结");
    // The member named "left" carries the bytes the account uses: that is
    // how the agents read it.
    return Ok(bj::object{{"user_size", storage_size}, {"user_left_size", UsedSize()}});
  }

  Reply CheckUpdate(const httplib::Request& req) {
    TbClientVersion v;
    v.ID = 1;
    v.VersionNumber = options.client_version;
    // The links are built from the request's Host header, so the download goes to the same address
    // the client used for this call. For version v1.5.0 the Linux name is
    // korvanest-v1.5.0-linux.tar.gz.
    std::string base = "http://" + req.get_header_value("Host") + "/v1/package/";
    v.LinuxPackage = base + "korvanest-" + options.client_version + "-linux.tar.gz";
    v.WindowsPackage = base + "korvanest-" + options.client_version + "-windows.zip";
    v.DarwinPackage = base + "korvanest-" + options.client_version + "-darwin.tar.gz";
    v.CreatedAt = v.UpdatedAt = Time::Now();
    return Ok(json::ToJson(v));
  }

  // Issues a further token for the same owner, so a device's token is renewed as a device's token.
  Reply Refresh(const TokenOwner& caller) {
    TokenData t;
    t.Token = NewToken(caller);
    t.Expire = Time::Now();
    t.Expire.instant += absl::Hours(24);
    return Ok(json::ToJson(t));
  }

  // Registers a device or refreshes a known one. A known uuid keeps its id and creation time,
  // while its host details are replaced and it is assigned to the calling user; each call hands
  // out a new token and key pair. A device that sends no uuid is given one.
  Reply InitDevice(const httplib::Request& req, const TokenOwner& caller) {
    auto info = BodyAs<DeviceInfo>(req);
    if (!info) return Fail(400, 100400, "参数错误");
    if (info->DeviceUUID.empty()) {
      info->DeviceUUID = crypto::RandomString(32, "0123456789abcdef");
    }
    // Made before the map is touched, so a failed key generation leaves no half-filled device
    // behind.
    auto keys = NewKeyPair();
    if (!keys.ok()) return Fail(500, 100500, keys.error().Errmsg);
    Device& d = devices[info->DeviceUUID];
    // operator[] has just created the entry if the uuid was new. Ids start at 1, so 0 marks a
    // device that has none yet.
    if (d.DeviceID == 0) {
      d.DeviceID = next_id++;
      d.CreatedAt = Time::Now();
    }
    d.DeviceUuid = info->DeviceUUID;
    d.UserID = caller.user_id;
    d.TenantID = 1;
    d.Hostname = info->Hostname;
    d.OsFamily = info->OsFamily;
    d.OsPlatform = info->OsPlatform;
    d.OsVersion = info->OsVersion;
    d.UpdatedAt = Time::Now();
    Changed(kDeviceKind, d.DeviceUuid);

    InitDeviceData out;
    // Unlike a login token, this one carries the device's uuid.
    out.Token = NewToken(TokenOwner{caller.user_id, d.DeviceUuid});
    out.Expire = Time::Now();
    out.Expire.instant += absl::Hours(24);
    out.DeviceUUID = d.DeviceUuid;
    out.DeviceID = d.DeviceID;
    out.PublicKey = keys->first;
    out.PrivateKey = keys->second;
    out.RepoConfig.AccessKey = options.access_key;
    out.RepoConfig.SecretKey = options.secret_key;
    out.RepoConfig.Endpoint = options.repo;
    out.RepoConfig.PublicKey = keys->first;
    out.RepoConfig.SignatureType = 4;
    out.RepoConfig.RepoPassword = options.repo_password;
    return Ok(json::ToJson(out));
  }

  Reply DeviceByUuid(const std::string& uuid) {
    auto it = devices.find(uuid);
    if (it == devices.end()) return Fail(404, 100404, "设备不存在");
    DeviceInfo info;
    info.DeviceUUID = it->second.DeviceUuid;
    info.Hostname = it->second.Hostname;
    info.OsFamily = it->second.OsFamily;
    info.OsPlatform = it->second.OsPlatform;
    info.OsVersion = it->second.OsVersion;
    return Ok(json::ToJson(info));
  }

  Reply Devices(const httplib::Request& req, const TokenOwner& caller) {
    // Without a readable user_id the caller's own devices are listed.
    std::int64_t user = ToInt(req.get_param_value("user_id")).value_or(caller.user_id);
    std::vector<Device> mine;
    for (const auto& [u, d] : devices) {
      if (d.UserID == user) mine.push_back(d);
    }
    return Ok(json::ToJsonArray(mine), static_cast<std::int64_t>(mine.size()));
  }

  Reply User(const std::string& id_text) {
    auto id = ToInt(id_text);
    // Text that is no number and an unknown id both end in the same 404.
    const Account* a = id ? AccountById(*id) : nullptr;
    if (a == nullptr) return Fail(404, 100404, "用户不存在");
    UserInfo u;
    u.UserID = a->user_id;
    u.TenantID = a->tenant_id;
    u.Username = a->username;
    u.RealName = a->username;
    u.StorageSize = storage_size;
    u.UsedStorageSize = UsedSize();
    u.ClientNumber = static_cast<std::int64_t>(devices.size());
    u.IsLocked = frozen;
    u.Status = frozen ? "notok" : "ok";
    return Ok(json::ToJson(u));
  }

  Reply Backends(const std::string& id_text) {
    auto id = ToInt(id_text);
    if (!id || AccountById(*id) == nullptr) return Fail(404, 100404, "用户不存在");
    UserStorageBackend b;
    b.UserStorageBackendID = 1;
    b.UserID = *id;
    b.TenantStorageBackendID = 1;
    b.StorageSize = storage_size;
    b.UsedStorageSize = UsedSize();
    // With a storage of 1000 and 130 used, 870 is reported as available.
    b.AvailableStorageSize = storage_size - b.UsedStorageSize;
    return Ok(bj::array{json::ToJson(b)});
  }

  Reply CreateJob(const httplib::Request& req) {
    auto r = BodyAs<CreateJobReqForApiServer>(req);
    if (!r || !r->HasRequired()) return Fail(400, 100400, "参数错误");
    // The job's tenant, user and device id come from the registered device, not from the caller,
    // so the device has to be registered first.
    auto dev = devices.find(r->DeviceUUID);
    if (dev == devices.end()) return Fail(404, 100404, "设备不存在");
    TbBackupJob j;
    j.ID = next_id++;
    j.TenantID = dev->second.TenantID;
    j.UserID = dev->second.UserID;
    j.DeviceID = dev->second.DeviceID;
    j.JobName = r->JobName;
    j.IsEnabled = true;
    j.Type = r->JobType;
    j.Source = SourceText(r->Source);
    j.ScheduleType = r->ScheduleType;
    j.CronMonth = r->CronMonth;
    j.CronDay = r->CronDay;
    j.CronWeek = r->CronWeek;
    j.CronHour = r->CronHour;
    j.CronMinute = r->CronMinute;
    j.CronSecond = r->CronSecond;
    j.CronInterval = r->CronInterval;
    j.ReserveDay = r->ReserveDay;
    j.Version = 1;
    j.CreatedAt = j.UpdatedAt = Time::Now();
    j.FileType = r->FileType;
    j.DataBasename = r->DataBasename;
    j.UserName = r->UserName;
    j.Host = r->Host;
    j.Pwd = r->Pwd;
    j.Port = r->Port;
    jobs[j.ID] = j;
    Changed(kJobKind, std::to_string(j.ID));
    return Ok(json::ToJson(j));
  }

  // Applies a partial update: an empty string, an empty source list or a ReserveDay of 0 means
  // "leave as it is", so none of these fields can be cleared this way. Route has already looked up
  // the job, and j refers to the stored one.
  Reply UpdateJob(const httplib::Request& req, TbBackupJob& j) {
    auto r = BodyAs<JobUpdateReq>(req);
    if (!r) return Fail(400, 100400, "参数错误");
    auto set = [](std::string& field, const std::string& v) {
      if (!v.empty()) field = v;
    };
    // Two spellings of each status are accepted; other values leave the job's state unchanged.
    if (r->JobStatus == "disabled" || r->JobStatus == "disable") j.IsEnabled = false;
    if (r->JobStatus == "enabled" || r->JobStatus == "enable") j.IsEnabled = true;
    if (!r->Source.empty()) j.Source = SourceText(r->Source);
    set(j.JobName, r->JobName);
    set(j.ScheduleType, r->ScheduleType);
    set(j.CronMonth, r->CronMonth);
    set(j.CronDay, r->CronDay);
    set(j.CronWeek, r->CronWeek);
    set(j.CronHour, r->CronHour);
    set(j.CronMinute, r->CronMinute);
    set(j.CronSecond, r->CronSecond);
    set(j.CronInterval, r->CronInterval);
    if (r->ReserveDay != 0) j.ReserveDay = r->ReserveDay;
    set(j.FileType, r->FileType);
    set(j.DataBasename, r->DataBasename);
    set(j.UserName, r->UserName);
    set(j.Host, r->Host);
    set(j.Pwd, r->Pwd);
    set(j.Port, r->Port);
    // Raised for every accepted update, even one that changes no field. Task reports don't raise
    // it.
    j.Version++;
    j.UpdatedAt = Time::Now();
    Changed(kJobKind, std::to_string(j.ID));
    return Ok();
  }

  Reply Jobs(const httplib::Request& req) {
    std::string uuid = req.get_param_value("device_uuid");
    auto dev = devices.find(uuid);
    std::vector<TbBackupJob> all;
    for (const auto& [id, j] : jobs) {
      // An unknown device gives an empty list, not an error. Deleted jobs stay in the list with
      // their flag set.
      if (dev != devices.end() && j.DeviceID == dev->second.DeviceID) all.push_back(j);
    }
    auto page = Page(all, ToInt(req.get_param_value("page")).value_or(1),
                     ToInt(req.get_param_value("per_page")).value_or(20));
    return Ok(json::ToJsonArray(page), static_cast<std::int64_t>(all.size()));
  }

  Reply CreateTask(const httplib::Request& req, const TokenOwner& caller) {
    auto body = json::ParseValue(req.body);
    // An unreadable body or a missing job_id leaves 0, which no job has, so it ends in the same
    // 404 as an unknown job.
    std::int64_t job_id = 0;
    if (body.ok() && body->is_object()) {
      json::Reader rd(body->get_object());
      rd("job_id", job_id);
    }
    auto j = jobs.find(job_id);
    if (j == jobs.end() || j->second.Deleted) return Fail(404, 100404, "任务不存在");
    Task t;
    t.record.ID = next_id++;
    t.record.TenantID = j->second.TenantID;
    t.record.UserID = j->second.UserID;
    t.record.DeviceID = j->second.DeviceID;
    t.record.BackupJobID = job_id;
    t.record.JobType = j->second.Type;
    t.record.Status = "running";
    t.record.LastDataSize = j->second.LastDataSize;
    t.record.CreatedAt = t.record.UpdatedAt = Time::Now();
    // The job's connection settings are copied into the task, so later changes to the job don't
    // alter tasks that already exist.
    t.record.FileType = j->second.FileType;
    t.record.DataBasename = j->second.DataBasename;
    t.record.UserName = j->second.UserName;
    t.record.Host = j->second.Host;
    t.record.Pwd = j->second.Pwd;
    t.record.Port = j->second.Port;
    (void)caller;
    tasks[t.record.ID] = t;
    Changed(kTaskKind, std::to_string(t.record.ID));
    return Ok(json::ToJson(t.record));
  }

  // Stores an agent's progress or final report. Each report replaces the previous status, sizes,
  // progress and log as a whole, so an agent must send all of them every time.
  Reply ReportTask(const httplib::Request& req, Task& t) {
    auto r = BodyAs<TaskResultWithErrcode>(req);
    if (!r) return Fail(400, 100400, "参数错误");
    t.record.Status = r->Status;
    t.record.SnapshotHash = r->SnapshotHash;
    t.record.NewDataSize = r->NewDataSize;
    t.record.LastDataSize = r->LastDataSize;
    t.record.NewFileCount = r->NewFileCount;
    // A report can set the flag but not clear it, so one that arrives after a deletion doesn't
    // bring the task back.
    t.record.Deleted = t.record.Deleted || r->Deleted;
    t.record.FinishedAt = t.record.UpdatedAt = Time::Now();
    t.progress = r->Progress;
    t.log = r->Log;
    Changed(kTaskKind, std::to_string(t.record.ID));
    // The sizes are passed on to the job as well, and CreateTask copies LastDataSize from there
    // into the next task. Both objects are marked, so they are saved in one transaction.
    if (auto j = jobs.find(t.record.BackupJobID); j != jobs.end()) {
      j->second.TotalDataSize = r->TotalDataSize;
      j->second.LastDataSize = r->LastDataSize;
      j->second.LastBackupTime = absl::ToUnixSeconds(Time::Now().instant);
      Changed(kJobKind, std::to_string(j->first));
    }
    return Ok();
  }

  Reply Tasks(const httplib::Request& req) {
    // A missing or unreadable job_id becomes 0, which matches no task, and the answer is an empty
    // list.
    std::int64_t job_id = ToInt(req.get_param_value("job_id")).value_or(0);
    std::vector<TaskResult> all;
    for (const auto& [id, t] : tasks) {
      if (t.record.BackupJobID == job_id && !t.record.Deleted) all.push_back(ToTaskResult(t));
    }
    auto page = Page(all, ToInt(req.get_param_value("page")).value_or(1),
                     ToInt(req.get_param_value("per_page")).value_or(20));
    return Ok(json::ToJsonArray(page), static_cast<std::int64_t>(all.size()));
  }

  Reply DeletedTasks(const httplib::Request& req) {
    auto dev = devices.find(req.get_param_value("device_uuid"));
    std::vector<TaskResult> all;
    for (const auto& [id, t] : tasks) {
      // Lists what the device still has to remove from the backend: tasks marked deleted whose
      // delete_result has not come in. An unknown device gets an empty list.
      if (dev != devices.end() && t.record.DeviceID == dev->second.DeviceID && t.record.Deleted &&
          !t.record.BackendDeleted) {
        all.push_back(ToTaskResult(t));
      }
    }
    auto page = Page(all, ToInt(req.get_param_value("page")).value_or(1),
                     ToInt(req.get_param_value("per_page")).value_or(20));
    return Ok(json::ToJsonArray(page), static_cast<std::int64_t>(all.size()));
  }
};

Sandbox::Sandbox(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The control route changes the working copy in Impl, so the value from the options is only the
  // starting point, also after a restart with a state file.
  impl_->storage_size = impl_->options.storage_size;
}

Sandbox::~Sandbox() { Stop(); }

// Loads the state, binds the port and only then starts the thread, so errors in the first two
// reach the caller. Returns the port actually bound.
korva::Result<int> Sandbox::Start() {
  Impl* impl = impl_.get();
  if (impl->options.password.empty()) return FromError("an account password is required");
  // Skipped when the state is already loaded, as on a second call after a failed bind.
  if (!impl->options.state_file.empty() && !impl->state) {
    std::lock_guard lock(impl->mu);
    if (Status s = impl->LoadState(); !s.ok()) return s.error();
  }
  // The handler keeps a plain pointer to Impl, which is valid because Stop joins the server thread
  // before Impl is destroyed.
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.set_keep_alive_max_count(10000);
  // A client's idle keep-alive connection must not hold Stop for long.
  impl->server.set_keep_alive_timeout(1);
  impl->server.set_tcp_nodelay(true);
  // 16 << 20 is 16777216 bytes, or 16 MiB; the library refuses larger request bodies before the
  // handler sees them.
  impl->server.set_payload_max_length(16u << 20);

  int port = impl->options.port;
  if (port == 0) {
    port = impl->server.bind_to_any_port(impl->options.host);
    if (port < 0) return FromError("cannot bind " + impl->options.host);
  } else if (!impl->server.bind_to_port(impl->options.host, port)) {
    return FromError("cannot bind " + impl->options.host + ":" + std::to_string(port));
  }
  // Listening blocks until stop is called, so it runs on a thread of its own.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  return port;
}

// Does nothing when the thread never started or was already joined, so the destructor can call it
// again after an explicit Stop.
void Sandbox::Stop() {
  if (impl_ && impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

}  // namespace korva::sandbox
