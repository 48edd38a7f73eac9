// Serves the console for the load script: static files from argv[2] and a
// guarded GET /v1/device/status answering as an unbound device does. Prints
// the port and a valid console token on standard output, then serves.
//
//   web_bench_server <listen> <static dir> [network threads]
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <boost/json/object.hpp>

#include "web/console.h"

using namespace korva;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <listen> <static dir> [network threads]\n", argv[0]);
    return 2;
  }
  web::ConsoleOptions o;
  o.listen = argv[1];
  o.env = "pro";
  o.static_dir = argv[2];
  if (argc == 4) o.server.io_threads = static_cast<std::size_t>(std::atoi(argv[3]));
  o.jwt_secret = "bench-jwt-secret-0123456789abcdef0123456789abcdef0123456789abcdef01234567";
  o.session_secret = "bench-sess";
  o.routes.push_back({"GET", "/v1/device/status", web::Guard::kSignedIn,
                      [](web::Context& c) {
                        boost::json::object data;
                        data["inited"] = false;
                        data["device_uuid"] = "";
                        web::OutToHttp(Response::Success(std::move(data)), c);
                      },
                      web::Lane::kQuick});
  std::string secret = o.jwt_secret;
  Result<std::unique_ptr<web::Console>> console = web::Console::Create(std::move(o));
  if (!console.ok()) {
    std::fprintf(stderr, "%s\n", console.error().Errmsg.c_str());
    return 2;
  }
  if (Status s = (*console)->Listen(); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().Errmsg.c_str());
    return 1;
  }
  Result<std::string> token = web::SignToken(
      web::LoginClaims({1, 2, "api-token", "bench-session"}, std::time(nullptr)), secret);
  std::printf("%d\n%s\n", (*console)->port(), token->c_str());
  std::fflush(stdout);
  Status s = (*console)->Serve();
  std::fprintf(stderr, "%s\n", s.ok() ? "stopped" : s.error().Errmsg.c_str());
  return 1;
}
