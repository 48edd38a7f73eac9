// Whole requests through the console, in process: the input is read by the
// same HTTP parser and limits as the server's (several requests when it
// holds several), each request goes through the router, the middleware and
// the login, device, job and browsing handlers wired as the agent wires
// them, over stand-ins for the services. Every request must get an answer
// that can be sent: a status from 100 to 599 and header fields without
// line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "browse/explore.h"
#include "browse/snapshot_listing.h"
#include "fuzz_support.h"
#include "jobs/job_service.h"
#include "jobs/task_manager.h"
#include "support/stub_device.h"
#include "web/console.h"
#include "web/handlers/explore_handlers.h"
#include "web/handlers/job_handlers.h"
#include "web/handlers/login_device.h"
#include "web/handlers/routes.h"
#include "web/session.h"

namespace {

using namespace korva;
namespace http = boost::beast::http;

// The keys the seed corpus was made with (see fuzz/README.md).
constexpr char kJwtSecret[] = "fuzz-jwt-secret";
constexpr char kSessionSecret[] = "fuzz-session";
// A session that holds a logged-in user; its cookie is in the corpus.
constexpr char kSessionId[] = "fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz";

// Keeps sessions in memory, at most a few thousand: every login saves one.
class SmallStore : public web::SessionStore {
 public:
  // An unknown id is a success holding an empty optional, which keeps "no such session" apart from
  // a failed load.
  Result<std::optional<std::string>> Load(const std::string& id) override {
    auto it = data_.find(id);
    if (it == data_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status Save(const std::string& id, const std::string& data, int) override {
    // The size is tested before the insert, so the map can reach 4097 entries; the save after that
    // empties it and leaves one. The int argument is ignored, so no entry expires by time.
    if (data_.size() > 4096) data_.clear();
    data_[id] = data;
    return OkStatus();
  }

 private:
  std::map<std::string, std::string> data_;
};

// The API server, answering every call with a small record.
class CannedApi : public apiserver::ApiServerService {
 public:
  Result<TbClientVersion> CheckUpdate(const std::string&) override { return TbClientVersion{}; }
  // The request is ignored: whatever job is asked for, the answer is the record from Job1.
  Result<TbBackupJob> CreateJob(const std::string&, const CreateJobReqForApiServer&) override {
    return Job1();
  }
  Result<TbBackupTask> CreateTask(const std::string&, std::int64_t) override {
    return TbBackupTask{};
  }
  Status DeleteJob(const std::string&, std::int64_t) override { return OkStatus(); }
  Status DeleteTask(const std::string&, std::int64_t) override { return OkStatus(); }
  std::optional<apiserver::Captcha> GenerateCaptcha() override {
    return apiserver::Captcha{{"captcha_id", "c1"}, {"captcha_image", "data:"}};
  }
  Result<std::vector<TaskResult>> GetDeletedTasks(const std::string&, const std::string&,
                                                  std::int64_t, std::int64_t) override {
    return std::vector<TaskResult>{};
  }
  Result<DeviceInfo> GetDeviceByUUID(const std::string&, const std::string&) override {
    return DeviceInfo{};
  }
  Result<List<Device>> GetDevices(const std::string&, std::int64_t, std::int64_t,
                                  std::int64_t) override {
    return List<Device>{};
  }
  Result<UserInfo> GetUser(const std::string&, std::int64_t) override { return UserInfo{}; }
  Result<UserStorageBackend> GetUserStorageBackend(const std::string&, std::int64_t) override {
    return UserStorageBackend{};
  }
  // The one call of this class that answers with an error.
  Result<InitDeviceData> InitDevice(const std::string&, const DeviceInfo&) override {
    return Error(code::kInternal, "not here");
  }
  Result<TbBackupJob> Job(const std::string&, std::int64_t) override { return Job1(); }
  // Paging arguments are ignored, so each page holds the same single job, and TotalCount agrees
  // with the length of Data.
  Result<List<TbBackupJob>> Jobs(const std::string&, const std::string&, std::int64_t,
                                 std::int64_t) override {
    List<TbBackupJob> l;
    l.Data.push_back(Job1());
    l.TotalCount = 1;
    return l;
  }
  Result<TokenData> Login(const std::string& user, const std::string&, const std::string&,
                          const std::string&, const std::string&, const std::string&) override {
    if (user == "nobody") return TokenData{};  // an answer without the user's identity
    TokenData t;
    // The token is built from the user name, so "alice" gets "token-of-alice". The user and tenant
    // numbers are those of the identity that MakeWorld stores.
    t.Token = "token-of-" + user;
    t.UserID = 2;
    t.TenantID = 1;
    return t;
  }
  Result<TokenData> RefreshToken(const std::string&) override { return TokenData{}; }
  Status ReportDeletedTaskResult(const std::string&, std::int64_t,
                                 const DeletedTaskResult&) override {
    return OkStatus();
  }
  Status ReportTask(const std::string&, const TaskResultWithErrcode&) override {
    return OkStatus();
  }
  Result<TaskResult> Task(const std::string&, std::int64_t) override { return TaskResult{}; }
  Result<List<TaskResult>> Tasks(const std::string&, std::int64_t, std::int64_t,
                                 std::int64_t) override {
    return List<TaskResult>{};
  }
  Status UpdateJob(const std::string&, std::int64_t, const JobUpdateReq&) override {
    return OkStatus();
  }

  // Static, so that CannedJobs can give out the same record without an instance. Source is a JSON
  // array held as text and CronInterval is a number held as text. ID 7 is the one id that
  // CannedJobs::Job and CannedJobs::JobStatus know.
  static TbBackupJob Job1() {
    TbBackupJob j;
    j.ID = 7;
    j.JobName = "home";
    j.Source = R"(["/home"])";
    j.ScheduleType = "interval";
    j.CronInterval = "60";
    return j;
  }
};

// The job facade, answering from records without running anything.
class CannedJobs : public services::JobService {
 public:
  Result<TbBackupJob> CreateJob(const std::string&, const CreateJobReqForApiServer&) override {
    return CannedApi::Job1();
  }
  Status DeleteJob(std::int64_t) override { return OkStatus(); }
  Status DeleteTask(std::int64_t) override { return OkStatus(); }
  Result<TbBackupJob> Job(const std::string&, std::int64_t id) override {
    // Inputs can reach both outcomes: id 7 gives the job, while 8 or -1 gives the not-found error.
    if (id != 7) return Error(code::kNotFound, "no such job");
    return CannedApi::Job1();
  }
  std::string JobStatus(std::int64_t id) override { return id == 7 ? "idle" : ""; }
  Result<List<TbBackupJob>> Jobs(const std::string& t, const std::string& d, std::int64_t p,
                                 std::int64_t pp) override {
    // A temporary is enough here because CannedApi keeps no state.
    return CannedApi().Jobs(t, d, p, pp);
  }
  // The id is echoed without a lookup, so job 8 is reported as running even though Job(8) finds
  // nothing.
  Result<TaskResult> RunJob(const std::string&, std::int64_t id) override {
    TaskResult t;
    t.JobID = id;
    t.Status = "running";
    return t;
  }
  Result<TaskResult> Task(const std::string&, std::int64_t id) override {
    TaskResult t;
    t.TaskID = id;
    // Each task, whatever its id, carries this snapshot hash.
    t.SnapshotHash = "0123abcd";
    return t;
  }
  Result<List<TaskResult>> Tasks(const std::string&, std::int64_t, std::int64_t,
                                 std::int64_t) override {
    return List<TaskResult>{};
  }
  Status UpdateJob(std::int64_t, const JobUpdateReq&) override { return OkStatus(); }
  Status Restore(std::int64_t, const std::string&, const std::string&, const std::string&,
                 const std::string&, const std::vector<std::string>&) override {
    return OkStatus();
  }
  // Restore reports success but records nothing, so stopping a restore or asking for its record
  // gives not-found even right after one was started.
  Status StopRestore(std::int64_t, const std::string&) override {
    return Error(code::kNotFound, "no restore");
  }
  Result<boost::json::object> RestoreRecord(std::int64_t, const std::string&) override {
    return Error(code::kNotFound, "no restore");
  }
};

struct World {
  CannedApi api;
  testing::StubDevice device{Error(code::kInternal, "no repository here")};
  CannedJobs jobs;
  services::JobIdSet running, deleting;
  // The callback returns 0 for success or an errno value. Both accepted directories list the same
  // three entries, so "/home" shows a "home" of its own, yet opening "/home/home" gives 2.
  services::ExploreServiceImpl explore{[](const std::string& dir, services::DirListing& out) {
    if (dir != "/" && dir != "/home") return 2;  // ENOENT
    out.Add("home", true);
    out.Add("etc", true);
    out.Add("notes.txt", false);
    return 0;
  }};
  // The repo callback fails each time, so a listing gets an error in place of repository settings.
  services::SnapshotListing listing{services::SnapshotListingOptions{
      .repo = [] { return Result<config::RepoSection>(Error(code::kInternal, "no repository")); },
      .tuning = [] { return std::vector<std::string>{}; }}};
  std::unique_ptr<web::Console> console;
};

// The name is worked out on the first call and then kept. The process id keeps fuzzers running
// side by side apart: process 4242 uses a directory ending in "korva-request-fuzz-4242".
std::string& StaticDir() {
  static std::string dir = std::filesystem::temp_directory_path() /
                           ("korva-request-fuzz-" + std::to_string(::getpid()));
  return dir;
}

// Builds the one World of the process. It is not deleted, so the raw pointers placed in the
// handler dependencies below stay valid for every input.
World* MakeWorld() {
  auto* w = new World;
  // This call must come before the atexit registration. Exit work runs in reverse order, so the
  // string made here still exists when the handler reads it.
  const std::string& dir = StaticDir();
  std::filesystem::create_directories(dir);
  std::atexit([] {
    std::error_code ec;
    // The error_code form is used because an exception leaving an exit handler would terminate the
    // process.
    std::filesystem::remove_all(StaticDir(), ec);
  });
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before the console is built.
  std::ofstream(dir + "/index.html") << "<!doctype html><title>console</title>";
  std::ofstream(dir + "/app.js") << "console.log(1)";

  web::ConsoleOptions o;
  o.listen = "127.0.0.1:8080";  // loopback: the host name check is on
  o.env = "debug";              // request log and recovery on
  o.static_dir = dir;
  o.jwt_secret = kJwtSecret;
  o.session_secret = kSessionSecret;
  o.server.io_threads = 1;
  o.server.workers = 1;
  // Log lines are still produced, so that code is exercised, but their text is dropped.
  o.request_log = std::fopen("/dev/null", "w");
  web::handlers::LoginDeviceDeps login{&w->api, &w->device,
                                       [] { return std::string("http://127.0.0.1:9/api"); },
                                       [] { return PlatformInfo{}; }};
  web::handlers::RouteDeps deps;
  deps.login_device = login;
  deps.jobs = web::handlers::JobHandlerDeps{&w->jobs, &w->device, &w->running, &w->deleting};
  deps.explore = web::handlers::ExploreDeps{&w->explore, &w->listing};
  // Accepts the upgrade with a callback that does nothing with the connection.
  deps.websocket = [](web::Context& c) { c.Upgrade([](std::shared_ptr<web::WsConn>) {}); };
  o.routes = web::handlers::ConsoleRoutes(deps);
  auto store = std::make_shared<SmallStore>();
  // Saved under kSessionId before any request is served. TenantID 1 and UserID 2 are the same as
  // CannedApi::Login gives, so both ways in lead to the same user.
  std::string identity =
      R"({"identity":{"TenantID":1,"UserID":2,"Token":"tok","SessionKey":"sk-fuzz"}})";
  (void)store->Save(kSessionId, identity, 3600);
  w->console = std::make_unique<web::Console>(std::move(o), store);
  return w;
}

// Tells whether a reply could be written as an HTTP header without its fields spilling into one
// another.
bool Sendable(const web::Reply& reply) {
  if (reply.status < 100 || reply.status > 599) return false;
  for (const auto& [k, v] : reply.headers) {
    // The explicit length 4 makes the NUL part of the set; without it the set would end before the
    // NUL. A colon is refused in names, where it ends the name, but allowed in values such as a
    // URL.
    if (k.empty() || k.find_first_of("\r\n:\0", 0, 4) != std::string::npos) return false;
    if (v.find_first_of("\r\n\0", 0, 3) != std::string::npos) return false;
  }
  return true;
}

// Turns one parsed message into the console's own request type, routes it and traps on an answer
// that fails Sendable. The message is taken by value so that its body can be moved out, not
// copied.
void Serve(World& w, http::request<http::string_body> breq) {
  web::Request req;
  req.method = std::string(breq.method_string());
  req.SetTarget(std::string(breq.target()));
  // Repeated fields stay separate entries, so two Cookie lines reach the handlers as two.
  for (const auto& f : breq) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.body = std::move(breq.body());
  req.remote_addr = "127.0.0.1:40000";
  (void)w.console->router().PlacementFor(req);
  web::Reply reply;
  web::Context c(req, reply);
  // The context is built from request and reply alone, so the environment has to be set before the
  // router runs.
  c.set_env(&w.console->env());
  w.console->router().Serve(c);
  if (!Sendable(reply)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the rest, which saves the set-up cost. Sessions saved by
  // one input therefore remain for later ones.
  static World* world = MakeWorld();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Requests one after another, as on a kept-alive connection.
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    // A parser reads a single message, so each request needs a new one, with its limits set before
    // the first put.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    // Lets one put go on from the header into the body, where it would otherwise stop after the
    // header.
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // Feeds the unread bytes until the message is complete or the input ends. With
    // "Content-Length: 10" and only 4 body bytes, used reaches the end while the parser is still
    // not done, and the check after the loop drops the input.
    while (!parser.is_done() && used < rest.size()) {
      std::size_t n_used =
          parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
      used += n_used;
      // Not a failure: the parser wants more than it was given. It is asked again only if it
      // consumed something, since the same bytes would bring the same answer for ever.
      if (ec == http::error::need_more) {
        ec = {};
        if (n_used == 0) break;
        continue;
      }
      if (ec) return 0;  // the server answers 400, 413 or 431 and closes
      if (n_used == 0) break;
    }
    if (!parser.is_done()) return 0;  // the client never finished: timed out
    // Only this message's bytes are removed. If two requests of 40 bytes arrive together, used is
    // 40 and the second is parsed on the next round.
    rest.remove_prefix(used);
    Serve(*world, parser.release());
  }
  return 0;
}
