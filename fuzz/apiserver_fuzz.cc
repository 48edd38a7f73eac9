// The API server's answers as the agent reads them: an operation of the
// API client (chosen by the input's length) is called once with the input
// as a 200 answer's body and once as an error answer's body. Each must come
// back as a value or a clean error; an error answer must never read as
// success.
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

constexpr int kOperations = 21;

// Calls operation `which` (0 to kOperations - 1); true when it succeeded.
bool Call(apiserver::ApiServerService& api, int which) {
  const std::string token = "tok";
  switch (which) {
    case 0:
      return api.CheckUpdate(token).ok();
    case 1:
      return api.CreateJob(token, CreateJobReqForApiServer{}).ok();
    case 2:
      return api.CreateTask(token, 1).ok();
    case 3:
      return api.DeleteJob(token, 1).ok();
    case 4:
      return api.DeleteTask(token, 1).ok();
    case 5:
      return api.GenerateCaptcha().has_value();
    case 6:
      return api.GetDeletedTasks(token, "dev", 1, 10).ok();
    case 7:
      return api.GetDeviceByUUID(token, "dev").ok();
    case 8:
      return api.GetDevices(token, 1, 1, 10).ok();
    case 9:
      return api.GetUser(token, 1).ok();
    case 10:
      return api.GetUserStorageBackend(token, 1).ok();
    case 11:
      return api.InitDevice(token, DeviceInfo{}).ok();
    case 12:
      return api.Job(token, 1).ok();
    case 13:
      return api.Jobs(token, "dev", 1, 10).ok();
    case 14:
      return api.Login("user", "password", "cid", "cval", "agent", "dev").ok();
    case 15:
      return api.RefreshToken(token).ok();
    case 16:
      return api.ReportDeletedTaskResult(token, 1, DeletedTaskResult{}).ok();
    case 17:
      return api.ReportTask(token, TaskResultWithErrcode{}).ok();
    case 18:
      return api.Task(token, 1).ok();
    case 19:
      return api.Tasks(token, 1, 1, 10).ok();
    default:
      return api.UpdateJob(token, 1, JobUpdateReq{}).ok();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CannedClient* client = new CannedClient;
  static apiserver::ApiServerServiceImpl* api = new apiserver::ApiServerServiceImpl(
      [] { return std::string("http://127.0.0.1:9"); }, *client);
  client->body.assign(reinterpret_cast<const char*>(data), size);
  // One operation per input, chosen by its length: a few bytes more or
  // less move the same answer to another operation.
  const int which = static_cast<int>(size % kOperations);
  client->status = 200;
  (void)Call(*api, which);
  client->status = 500;
  // An error answer is a failure, whatever its body says.
  if (Call(*api, which)) __builtin_trap();
  return 0;
}
