// A stand-in central API server: accounts, devices, jobs, tasks, storage
// backends and client versions, answering the agent's calls with the
// {"errcode", "errmsg", "data", "total_count"} envelope.
//
// Its state lives in memory, or, given a state file, also in that file: the
// devices, jobs, tasks, the accounts' sign-in tokens and the id counter are
// loaded from it at start and each request's changes are written through
// before the answer, so a restart on the same file keeps the bindings,
// jobs and runs, and new ids follow the old ones. The accounts themselves
// are the options' (their passwords as given at each start); verification
// codes, the request log, injected failures and the account controls below
// are not kept.
//
// As the real server: a login needs a verification code from GET
// /v1/captcha (a stand-in draws no image: "captcha_image" is the code as
// text); each code answers one attempt, and a wrong or unknown one is
// refused with 100400 "验证码错误". The ping answers the account's size in
// "user_size" and the bytes it uses in "user_left_size" (the member's name
// says "left"; the agents read it as used).
//
// Besides the agent's routes under /v1 it offers a control interface for
// tests under /_control/:
//   GET    /_control/requests   every request received so far (oldest first)
//   DELETE /_control/requests   forget them
//   POST   /_control/fail       {"method","path","status","body","times"}:
//                               answer that route with this status and body
//                               ("times" answers, or until cleared when 0)
//   DELETE /_control/fail       clear every injected failure
//   POST   /_control/account    {"frozen", "storage_size", "used_size"}
//   POST   /_control/version    {"version_number", "package_file"}: publish
//                               this client version, its package served
//                               from that file
//   GET    /_control/state      devices, jobs and tasks as the server has them
//
// Thread-safety: all state is guarded by one mutex; the server answers on
// its own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace korva::sandbox {

struct Options {
  std::string host = "127.0.0.1";
  int port = 18700;  // 0: any free port
  // Handed out as the repository location: a local directory or an S3 URL.
  std::string repo;
  std::string repo_password;
  std::string access_key, secret_key;  // for an S3 repository
  std::string username = "demo";
  std::string password;  // required
  std::string admin_username = "admin";
  std::string admin_password;  // empty: no administrator can log in
  std::int64_t storage_size = 10ll << 30;
  std::string client_version = "v1.5.0";  // the newest published version
  std::string package_file;               // served under /v1/package/<name>, when set
  std::string state_file;                 // SQLite file of the state; empty: memory only
};

class Sandbox {
 public:
  explicit Sandbox(Options options);
  ~Sandbox();  // stops serving

  // Loads the state file, when given, then binds and serves on a thread of
  // its own; returns the bound port.
  korva::Result<int> Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korva::sandbox
