#include "web/middleware.h"

#include <time.h>

#include <chrono>
#include <exception>

#include <glog/logging.h>

#include "web/identity.h"
#include "web/session.h"

namespace korva::web {

HandlerFunc RequestLogger(std::FILE* out) {
  return [out](Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    double ms = std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    // The path only: a query string could carry values that don't belong
    // in a log.
    std::fprintf(out, "[console] %s | %3d | %10.3fms | %15s | %-7s \"%s\"\n",
                 when, c.reply().status, ms, c.request().remote_addr.c_str(),
                 c.request().method.c_str(), c.request().path.c_str());
    std::fflush(out);
  };
}

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      LOG(ERROR) << "[ recovery ] handler failed: " << e.what();
      c.reply().body.clear();
      c.AbortWithStatus(500);
    } catch (...) {
      LOG(ERROR) << "[ recovery ] handler failed";
      c.reply().body.clear();
      c.AbortWithStatus(500);
    }
  };
}

void Cors(Context& c) {
  c.SetHeader("Access-Control-Allow-Origin", "*");
  c.SetHeader("Access-Control-Allow-Headers", "*");
  c.SetHeader("Access-Control-Allow-Methods", "*");
  if (c.request().method == "OPTIONS") c.AbortWithStatus(204);
}

void Authorize(Context& c) {
  static const Response kUnauthorized{code::kUnauthorized, "Unauthorized", std::nullopt, 0};
  if (!c.GetHeader("Authorization").empty()) {
    Result<UserInfo> user = ParseToken(c);
    if (!user.ok() || user->TenantID == 0 || user->UserID == 0) {
      OutToHttp(kUnauthorized, c);
    }
    return;
  }
  Session* s = c.session();
  if (s != nullptr) {
    const boost::json::value* v = s->Get("identity");
    if (v != nullptr && !v->is_null()) return;
  }
  OutToHttp(kUnauthorized, c);
}

}  // namespace korva::web
