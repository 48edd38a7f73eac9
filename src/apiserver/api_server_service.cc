/*
 * Calls the api-server's HTTP interface for the rest of the agent. Each operation builds its own
 * request through Request, adds query, token and body as needed, then hands it with a verb to
 * Fetch, FetchList or FetchNothing, which send it and unwrap the common answer envelope. The
 * bearer token is an argument of the call and isn't kept; the captcha and login requests go
 * without one. A failure is logged here and also given to the caller, so callers needn't log it
 * again. DefaultApiServerService hands out the one instance shared by the process.
 */
#include <glog/logging.h>

#include "apiserver/api_server_service.h"
#include "apiserver/api_server_service_impl.h"
#include "config/config.h"
#include "rest/simple_rest.h"

namespace korva::apiserver {
namespace {

namespace bj = boost::json;

// The server's answer: {"errcode", "errmsg", "data", "total_count"}.
template <class T>
struct Envelope {
  std::int64_t Errcode = 0;
  std::string Errmsg;
  // Value-initialised, so an answer without data still leaves a defined value: an empty vector for
  // a list, for instance.
  T Data{};
  // Read from beside the data, not inside it. FetchList is the helper that passes it on.
  std::int64_t TotalCount = 0;
};

// Found by argument-dependent lookup from SimpleRest::Result.
template <class T>
Status DecodeJson(const bj::value& v, Envelope<T>& out) {
  // A null answer counts as success and leaves the envelope at its defaults. An operation that
  // can't do without certain fields has to check them itself, as InitDevice and Login do.
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return Error(code::kDecode, "json: expected an object");
  json::Reader rd(v.get_object());
  rd("errcode", out.Errcode);
  rd("errmsg", out.Errmsg);
  rd("total_count", out.TotalCount);
  // One check covers the three fields above, and it comes before the data is decoded, so a
  // malformed envelope fails without touching out.Data.
  if (!rd.ok()) return Error(code::kDecode, rd.error());
  // A missing "data" isn't an error: the answer {"errcode": 0} succeeds with Data as it was
  // initialised.
  if (const bj::value* data = json::Find(v.get_object(), "data")) {
    using rest::DecodeJson;
    // The using-declaration makes the decoders in rest visible for types such as std::vector or
    // bj::value, whose own namespaces don't lead there. Decoders that live beside T are still
    // found by argument-dependent lookup. Without it, the unqualified name would find just the
    // envelope's own template by ordinary lookup.
    return DecodeJson(*data, out.Data);
  }
  return OkStatus();
}

// Sends the built request with `verb` and decodes the envelope's data.
template <class T>
korva::Result<T> Fetch(rest::SimpleRest& req, rest::SimpleRest& (rest::SimpleRest::*verb)()) {
  // The verb is a pointer to a member of SimpleRest, so one helper serves GET, POST and the
  // others. The caller must have finished the request before it comes here, since nothing is added
  // to it afterwards.
  Envelope<T> env;
  if (Status s = (req.*verb)().Result(env); !s.ok()) return s.error();
  return std::move(env.Data);
}

// Like Fetch with GET, but keeps the envelope's total_count, which Fetch drops. The total is the
// server's figure and not the size of Data: with total_count 57 and 20 entries in data, the list
// has TotalCount 57 and 20 elements.
template <class T>
korva::Result<List<T>> FetchList(rest::SimpleRest& req) {
  Envelope<std::vector<T>> env;
  if (Status s = req.Get().Result(env); !s.ok()) return s.error();
  List<T> out;
  out.TotalCount = env.TotalCount;
  out.Data = std::move(env.Data);
  return out;
}

// For operations whose answer carries no data of interest.
Status FetchNothing(rest::SimpleRest& req, rest::SimpleRest& (rest::SimpleRest::*verb)()) {
  // The data is taken as a raw JSON value, so no particular shape is asked of it. The envelope
  // itself is still decoded, and an answer that is neither null nor an object fails.
  Envelope<bj::value> env;
  return (req.*verb)().Result(env);
}

// Writes an id as a path segment: 42 makes "/v1/job/42".
std::string Id(std::int64_t id) { return std::to_string(id); }

}  // namespace

// Looks the address up in the configuration at each call and returns its own copy, so the result
// follows the configuration held at that moment.
std::string ConfiguredBaseUrl() { return config::Instance().Get().Server.ApiServer; }

// The address comes as a function instead of a string because Request calls it anew for each
// request. A changed address therefore takes effect on the next call, without building the service
// again. The function must be callable from whichever threads use the service.
ApiServerServiceImpl::ApiServerServiceImpl(std::function<std::string()> base_url,
                                           const rest::HttpClient& client)
    : base_url_(std::move(base_url)), client_(client) {}

// Joins address and path as they are. The paths here begin with a slash, so a base address that
// ends in one would give two in a row.
rest::SimpleRest ApiServerServiceImpl::Request(const std::string& path) const {
  return rest::SimpleRest(base_url_() + path, client_);
}

// Asks with this client's own version as the query value; the answer is decoded as a version
// record and returned without comparing the two.
korva::Result<TbClientVersion> ApiServerServiceImpl::CheckUpdate(const std::string& token) {
  rest::SimpleRest req = Request("/v1/version/check_update");
  // The chained calls change req itself, which is why their result can be dropped and req passed
  // on in the next line.
  req.AddQuery("version", kClientVersion).BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<TbClientVersion>(req, &rest::SimpleRest::Get);
  if (!r.ok()) LOG(ERROR) << "fail to query check-update on api-server: " << r.error().Errmsg;
  return r;
}

// The result is the job as the server answers it, not a copy of the request, so callers should go
// on with the returned record.
korva::Result<TbBackupJob> ApiServerServiceImpl::CreateJob(const std::string& token,
                                                           const CreateJobReqForApiServer& job) {
  rest::SimpleRest req = Request("/v1/job");
  req.BearerToken(token).Header("User-Agent", kUserAgent).Body(job);
  auto r = Fetch<TbBackupJob>(req, &rest::SimpleRest::Post);
  if (!r.ok()) LOG(ERROR) << "fail to create job on api-server: " << r.error().Errmsg;
  return r;
}

// Sends nothing but the job's id, for instance {"job_id": 42}; the task record comes wholly from
// the answer.
korva::Result<TbBackupTask> ApiServerServiceImpl::CreateTask(const std::string& token,
                                                             std::int64_t job_id) {
  rest::SimpleRest req = Request("/v1/task");
  req.BearerToken(token).Header("User-Agent", kUserAgent).Body(bj::object{{"job_id", job_id}});
  auto r = Fetch<TbBackupTask>(req, &rest::SimpleRest::Post);
  if (!r.ok()) {
    LOG(ERROR) << "fail to create task of job[" << job_id
               << "] from api-server: " << r.error().Errmsg;
  }
  return r;
}

// Uses the same path as Job and UpdateJob; the verb alone tells the three apart, so a wrong verb
// here would mean another operation on the same job.
Status ApiServerServiceImpl::DeleteJob(const std::string& token, std::int64_t job_id) {
  rest::SimpleRest req = Request("/v1/job/" + Id(job_id));
  req.BearerToken(token);
  Status s = FetchNothing(req, &rest::SimpleRest::Delete);
  if (!s.ok()) {
    LOG(ERROR) << "fail to delete job[" << job_id << "] on api-server: " << s.error().Errmsg;
  }
  return s;
}

// Shares its path with Task (GET) and ReportTask (PUT).
Status ApiServerServiceImpl::DeleteTask(const std::string& token, std::int64_t task_id) {
  rest::SimpleRest req = Request("/v1/task/" + Id(task_id));
  req.BearerToken(token);
  Status s = FetchNothing(req, &rest::SimpleRest::Delete);
  if (!s.ok()) {
    LOG(ERROR) << "fail to delete task[" << task_id << "] on api-server: " << s.error().Errmsg;
  }
  return s;
}

// Needs no token, because it serves the step before a login. The caller learns just that there is
// no captcha; the reason for a failure goes to the log alone.
std::optional<Captcha> ApiServerServiceImpl::GenerateCaptcha() {
  rest::SimpleRest req = Request("/v1/captcha");
  req.Header("User-Agent", kUserAgent);
  auto r = Fetch<Captcha>(req, &rest::SimpleRest::Get);
  if (!r.ok()) {
    LOG(ERROR) << "[ generate captcha ] fail to send GenerateCaptcha request: " << r.error().Errmsg;
    return std::nullopt;
  }
  return std::move(*r);
}

// Returns the entries of one page through Fetch, so the server's total isn't available to the
// caller. To walk through them all, a caller has to judge by the pages themselves.
korva::Result<std::vector<TaskResult>> ApiServerServiceImpl::GetDeletedTasks(
    const std::string& token, const std::string& device_uuid, std::int64_t page,
    std::int64_t per_page) {
  rest::SimpleRest req = Request("/v1/tasks/deleted");
  req.AddQuery("device_uuid", device_uuid).AddQuery("page", page).AddQuery("per_page", per_page);
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<std::vector<TaskResult>>(req, &rest::SimpleRest::Get);
  if (!r.ok()) {
    LOG(ERROR) << "fail to query deleted tasks of device[" << device_uuid
               << "] from api-server: " << r.error().Errmsg;
  }
  return r;
}

// The uuid becomes part of the path unchanged, so it must be non-empty and fit to stand in a URL.
korva::Result<DeviceInfo> ApiServerServiceImpl::GetDeviceByUUID(const std::string& token,
                                                                const std::string& uuid) {
  rest::SimpleRest req = Request("/v1/device/" + uuid);
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<DeviceInfo>(req, &rest::SimpleRest::Get);
  if (!r.ok()) LOG(ERROR) << "fail to query device on api-server: " << r.error().Errmsg;
  return r;
}

// The paging arguments are there for the signature and aren't sent: the request carries the user's
// id alone, so asking for page 2 sends the same request as page 1.
korva::Result<List<Device>> ApiServerServiceImpl::GetDevices(const std::string& token,
                                                             std::int64_t user_id,
                                                             std::int64_t /*page*/,
                                                             std::int64_t /*per_page*/) {
  rest::SimpleRest req = Request("/v1/devices");
  req.AddQuery("user_id", user_id).BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = FetchList<Device>(req);
  if (!r.ok()) LOG(ERROR) << "fail to query devices on api-server: " << r.error().Errmsg;
  return r;
}

korva::Result<UserInfo> ApiServerServiceImpl::GetUser(const std::string& token,
                                                      std::int64_t user_id) {
  rest::SimpleRest req = Request("/v1/user/" + Id(user_id));
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<UserInfo>(req, &rest::SimpleRest::Get);
  if (!r.ok()) {
    LOG(ERROR) << "fail to query user[" << user_id << "] on api-server: " << r.error().Errmsg;
  }
  return r;
}

// The server answers with a list, of which the first entry is used. The list type differs from the
// return type, so an error is passed on explicitly instead of returning r.
korva::Result<UserStorageBackend> ApiServerServiceImpl::GetUserStorageBackend(
    const std::string& token, std::int64_t user_id) {
  rest::SimpleRest req = Request("/v1/user/" + Id(user_id) + "/backends");
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<std::vector<UserStorageBackend>>(req, &rest::SimpleRest::Get);
  if (!r.ok()) {
    LOG(ERROR) << "fail to query user storage backend on api-server: " << r.error().Errmsg;
    return r.error();
  }
  // An empty list is a success with a default-constructed backend, so callers must look at its
  // fields and not just at ok(). The test also has to precede front(), which is undefined on an
  // empty vector.
  if (r->empty()) return UserStorageBackend{};
  return std::move(r->front());
}

// Registers the host and returns its binding. Decoding alone isn't enough for success here: an
// answer with a token and a uuid but an empty repository endpoint comes back as a kDecode error.
korva::Result<InitDeviceData> ApiServerServiceImpl::InitDevice(const std::string& token,
                                                               const DeviceInfo& device) {
  rest::SimpleRest req = Request("/v1/device");
  req.BearerToken(token).Header("User-Agent", kUserAgent).Body(device);
  auto r = Fetch<InitDeviceData>(req, &rest::SimpleRest::Post);
  // A binding is stored as the server answers it: an answer without the
  // device's identity, token or repository would bind the host to nothing.
  if (r.ok() && (r->Token.empty() || r->DeviceUUID.empty() || r->RepoConfig.Endpoint.empty())) {
    // Replaces the decoded value with an error before the log line below, so an incomplete binding
    // is logged and returned just like a failed request.
    r = korva::Error(code::kDecode, "反序列化错误: 绑定结果缺少设备标识、令牌或仓库");
  }
  if (!r.ok()) LOG(ERROR) << "[ init device ] fail to init device: " << r.error().Errmsg;
  return r;
}

korva::Result<TbBackupJob> ApiServerServiceImpl::Job(const std::string& token,
                                                     std::int64_t job_id) {
  rest::SimpleRest req = Request("/v1/job/" + Id(job_id));
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<TbBackupJob>(req, &rest::SimpleRest::Get);
  if (!r.ok()) {
    LOG(ERROR) << "fail to query job[" << job_id << "] from api-server: " << r.error().Errmsg;
  }
  return r;
}

// The caller's page size isn't used: the request asks for 1000 jobs per page, and `page` has to be
// chosen with that size in mind.
korva::Result<List<TbBackupJob>> ApiServerServiceImpl::Jobs(const std::string& token,
                                                            const std::string& device_uuid,
                                                            std::int64_t page,
                                                            std::int64_t /*per_page*/) {
  rest::SimpleRest req = Request("/v1/jobs");
  req.AddQuery("device_uuid", device_uuid)
      .AddQuery("page", page)
      .AddQuery("per_page", std::int64_t{1000});
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = FetchList<TbBackupJob>(req);
  if (!r.ok()) {
    LOG(ERROR) << "fail to query jobs of device[" << device_uuid
               << "] from api-server: " << r.error().Errmsg;
  }
  return r;
}

// Exchanges the user's name, password and captcha answer for a token, so it is sent without one.
// Failures are logged by their message alone; keep the credentials out of the log when changing
// this.
korva::Result<TokenData> ApiServerServiceImpl::Login(const std::string& username,
                                                     const std::string& password,
                                                     const std::string& captcha_id,
                                                     const std::string& captcha_value,
                                                     const std::string& client_type,
                                                     const std::string& device_uuid) {
  rest::SimpleRest req = Request("/v1/console/login");
  req.Header("User-Agent", kUserAgent)
      .Body(bj::object{{"username", username},
                       {"password", password},
                       {"captcha_id", captcha_id},
                       {"captcha_value", captcha_value},
                       {"client_type", client_type},
                       {"device_uuid", device_uuid}});
  auto r = Fetch<TokenData>(req, &rest::SimpleRest::Post);
  // The console's session is made of this answer: without the user's token
  // and id it would be a session for nobody that still passes the guard.
  if (r.ok() && (r->Token.empty() || r->UserID == 0)) {
    // Set before the log line, as in InitDevice. An id of 0 counts as missing, so a token with
    // UserID 0 is refused.
    r = korva::Error(code::kDecode, "反序列化错误: 登录结果缺少用户令牌或编号");
  }
  if (!r.ok()) LOG(ERROR) << "[ login ] fail to send login request: " << r.error().Errmsg;
  return r;
}

// The token to be refreshed is the whole request: it goes in the header and the POST has no body.
korva::Result<TokenData> ApiServerServiceImpl::RefreshToken(const std::string& token) {
  rest::SimpleRest req = Request("/v1/refresh_token");
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<TokenData>(req, &rest::SimpleRest::Post);
  if (!r.ok()) LOG(ERROR) << "fail to refresh token on api-server: " << r.error().Errmsg;
  return r;
}

// The outcome goes to a path of its own below the task, such as "/v1/task/7/delete_result", apart
// from the task's normal report in ReportTask.
Status ApiServerServiceImpl::ReportDeletedTaskResult(const std::string& token, std::int64_t task_id,
                                                     const DeletedTaskResult& result) {
  rest::SimpleRest req = Request("/v1/task/" + Id(task_id) + "/delete_result");
  req.BearerToken(token).Header("User-Agent", kUserAgent).Body(result);
  Status s = FetchNothing(req, &rest::SimpleRest::Post);
  if (!s.ok()) {
    LOG(ERROR) << "fail to report delete result of task[" << task_id
               << "] to api-server: " << s.error().Errmsg;
  }
  return s;
}

Status ApiServerServiceImpl::ReportTask(const std::string& token,
                                        const TaskResultWithErrcode& result) {
  // The id is taken from the result itself, so TaskID must be filled in before the call; left at
  // 0, the report would go to "/v1/task/0".
  rest::SimpleRest req = Request("/v1/task/" + Id(result.TaskID));
  req.BearerToken(token).Body(result);
  Status s = FetchNothing(req, &rest::SimpleRest::Put);
  if (!s.ok()) {
    LOG(ERROR) << "fail to report task[" << result.TaskID << "] of job[" << result.JobID
               << "] from api-server: " << s.error().Errmsg;
  }
  return s;
}

korva::Result<TaskResult> ApiServerServiceImpl::Task(const std::string& token,
                                                     std::int64_t task_id) {
  rest::SimpleRest req = Request("/v1/task/" + Id(task_id));
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = Fetch<TaskResult>(req, &rest::SimpleRest::Get);
  if (!r.ok()) LOG(ERROR) << "fail to query task on api-server: " << r.error().Errmsg;
  return r;
}

// Unlike Jobs, this sends the caller's page size. The list's TotalCount comes from the server, so
// a caller can work out from it how many pages to ask for.
korva::Result<List<TaskResult>> ApiServerServiceImpl::Tasks(const std::string& token,
                                                            std::int64_t job_id, std::int64_t page,
                                                            std::int64_t per_page) {
  rest::SimpleRest req = Request("/v1/tasks");
  req.AddQuery("job_id", job_id).AddQuery("page", page).AddQuery("per_page", per_page);
  req.BearerToken(token).Header("User-Agent", kUserAgent);
  auto r = FetchList<TaskResult>(req);
  if (!r.ok()) LOG(ERROR) << "fail to query tasks on api-server: " << r.error().Errmsg;
  return r;
}

// Sends the update by PUT and returns only whether it worked; a caller that wants the resulting
// record has to fetch it with Job.
Status ApiServerServiceImpl::UpdateJob(const std::string& token, std::int64_t job_id,
                                       const JobUpdateReq& update) {
  rest::SimpleRest req = Request("/v1/job/" + Id(job_id));
  req.BearerToken(token).Body(update);
  Status s = FetchNothing(req, &rest::SimpleRest::Put);
  if (!s.ok()) {
    LOG(ERROR) << "fail to update job[" << job_id << "] on api-server: " << s.error().Errmsg;
  }
  return s;
}

ApiServerService& DefaultApiServerService() {
  // Made on the first call, which the language keeps to one thread even when several arrive
  // together. It is never deleted, so threads still running while the process exits can't meet a
  // destroyed service.
  static ApiServerServiceImpl* service = new ApiServerServiceImpl();
  return *service;
}

}  // namespace korva::apiserver
