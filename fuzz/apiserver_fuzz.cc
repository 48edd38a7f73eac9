// The API server's answers as the agent reads them: every operation of the
// API client is called once with the input as a 200 answer's body and once
// as an error answer's body. Each must come back as a value or a clean
// error; an error answer must never read as success.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apiserver/api_server_service_impl.h"
#include "fuzz_support.h"
#include "rest/http_client.h"

namespace {

using namespace korva;

// Answers every request with the same status and body, without a socket.
class CannedClient : public rest::HttpClient {
 public:
  rest::HttpExchange Send(const rest::HttpRequest&) const override {
    rest::HttpExchange ex;
    ex.got_headers = true;
    ex.status = status;
    ex.body = body;
    return ex;
  }
  long status = 200;
  std::string body;
};

// Calls every operation; returns how many succeeded.
int CallAll(apiserver::ApiServerService& api) {
  int ok = 0;
  auto count = [&](bool good) { ok += good ? 1 : 0; };
  const std::string token = "tok";
  count(api.CheckUpdate(token).ok());
  count(api.CreateJob(token, CreateJobReqForApiServer{}).ok());
  count(api.CreateTask(token, 1).ok());
  count(api.DeleteJob(token, 1).ok());
  count(api.DeleteTask(token, 1).ok());
  count(api.GenerateCaptcha().has_value());
  count(api.GetDeletedTasks(token, "dev", 1, 10).ok());
  count(api.GetDeviceByUUID(token, "dev").ok());
  count(api.GetDevices(token, 1, 1, 10).ok());
  count(api.GetUser(token, 1).ok());
  count(api.GetUserStorageBackend(token, 1).ok());
  count(api.InitDevice(token, DeviceInfo{}).ok());
  count(api.Job(token, 1).ok());
  count(api.Jobs(token, "dev", 1, 10).ok());
  count(api.Login("user", "password", "cid", "cval", "agent", "dev").ok());
  count(api.RefreshToken(token).ok());
  count(api.ReportDeletedTaskResult(token, 1, DeletedTaskResult{}).ok());
  count(api.ReportTask(token, TaskResultWithErrcode{}).ok());
  count(api.Task(token, 1).ok());
  count(api.Tasks(token, 1, 1, 10).ok());
  count(api.UpdateJob(token, 1, JobUpdateReq{}).ok());
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CannedClient* client = new CannedClient;
  static apiserver::ApiServerServiceImpl* api =
      new apiserver::ApiServerServiceImpl([] { return std::string("http://127.0.0.1:9"); },
                                          *client);
  client->body.assign(reinterpret_cast<const char*>(data), size);
  client->status = 200;
  CallAll(*api);
  client->status = 500;
  // The captcha is the one operation that reads an answer whatever its
  // status; every other one fails on an error answer.
  if (CallAll(*api) > 1) __builtin_trap();
  return 0;
}
