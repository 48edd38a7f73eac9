#include "rest/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>

namespace korva::rest {
namespace {

// libcurl must be set up once before any handle exists.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct WriteState {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<WriteState*>(user);
  size_t n = size * count;
  if (st->body->size() + n > st->limit) {
    st->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  st->body->append(data, n);
  return n;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  }
};

}  // namespace

// Names and TLS sessions shared by the handles of one client, with one lock
// per kind of data as libcurl asks for. Connections are not shared here:
// libcurl doesn't support one connection cache used by threads at once.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  // Plain mutexes: they guard libcurl's data, not ours, are taken and
  // released in separate callbacks, and the thread sanitizer sees pthread
  // mutexes but not this platform's uninstrumented Abseil ones.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[data].unlock();
  }

  Share() {
    handle = curl_share_init();
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

// Easy handles waiting for their next request. Each keeps its own open
// connections; the one returned last is handed out first, so a thread that
// sends again usually gets its connection back still open. A handle serves one
// request at a time; as many exist as requests ran at once, and the idle
// ones beyond kMaxIdle are closed.
class HttpClient::Handles {
 public:
  explicit Handles(CURLSH* share) : share_(share) {}
  ~Handles() {
    korva::MutexLock lock(&mu_);
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  // Null when libcurl can't make one. The handle's options are libcurl's
  // defaults plus the share; its connections and caches are kept.
  CURL* Take() {
    CURL* h = nullptr;
    {
      korva::MutexLock lock(&mu_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h != nullptr) {
      curl_easy_reset(h);  // keeps connections, caches and the share
      return h;
    }
    h = curl_easy_init();
    if (h != nullptr && share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    return h;
  }

  void Give(CURL* h) {
    {
      korva::MutexLock lock(&mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  CURLSH* const share_;
  korva::Mutex mu_;
  std::vector<CURL*> idle_ ABSL_GUARDED_BY(mu_);
};

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), routing_(std::make_shared<const Routing>(options_.routing)) {
  GlobalInit();
  share_ = std::make_unique<Share>();
  handles_ = std::make_unique<Handles>(share_->handle);
}

HttpClient::~HttpClient() = default;

Routing HttpClient::routing() const {
  korva::MutexLock lock(&routing_mu_);
  return *routing_;
}

void HttpClient::SetRouting(Routing routing) {
  auto next = std::make_shared<const Routing>(std::move(routing));
  korva::MutexLock lock(&routing_mu_);
  routing_ = std::move(next);
}

Status HttpClient::SetProxy(const std::optional<std::string>& proxy) {
  if (!proxy) {
    SetRouting(Routing{});
    return OkStatus();
  }
  auto parsed = boost::urls::parse_uri(*proxy);
  if (!parsed || parsed->host().empty()) {
    return Error(code::kBadRequest, "invalid proxy url: " + *proxy);
  }
  SetRouting(Routing{Routing::Kind::kFixed, *proxy});
  return OkStatus();
}

namespace {

void ApplyRouting(CURL* h, const Routing& routing) {
  switch (routing.kind) {
    case Routing::Kind::kEnvironment:
      break;  // libcurl reads the proxy variables itself
    case Routing::Kind::kFixed:
      curl_easy_setopt(h, CURLOPT_PROXY, routing.proxy.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      break;
    case Routing::Kind::kDirect:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
  }
}

// The method and the body; libcurl keeps pointing into `request`.
void ApplyMethodAndBody(CURL* h, const HttpRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  static const std::string empty;
  const std::string& body = request.body ? *request.body : empty;
  if (request.body || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
}

// The caller's headers, and none of what libcurl would add on its own: a
// waiting "Expect" on large bodies, a form content type on bodies, and any
// User-Agent.
void ApplyHeaders(CURL* h, const HttpRequest& request, SList& headers) {
  bool has_user_agent = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "User-Agent") has_user_agent = true;
    if (name == "Content-Type") has_content_type = true;
    headers.Add(name + ":" + (value.empty() ? "" : " " + value));
  }
  headers.Add("Expect:");
  if (!has_content_type) headers.Add("Content-Type:");
  if (!has_user_agent) headers.Add("User-Agent:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
}

}  // namespace

HttpExchange HttpClient::Send(const HttpRequest& request) const {
  HttpExchange out;
  std::shared_ptr<const Routing> routing;
  {
    korva::MutexLock lock(&routing_mu_);
    routing = routing_;
  }

  CURL* h = handles_->Take();
  if (h == nullptr) {
    out.curl_code = CURLE_OUT_OF_MEMORY;
    out.error_text = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  WriteState ws{&out.body, options_.max_body_bytes};
  SList headers;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ws);
  // No User-Agent unless the caller sets one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, static_cast<char*>(nullptr));
  ApplyRouting(h, *routing);
  ApplyMethodAndBody(h, request);
  ApplyHeaders(h, request, headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  handles_->Give(h);

  out.curl_code = rc;
  out.status = status;
  out.got_headers = status != 0;
  out.body_too_large = ws.too_large;
  if (rc != CURLE_OK) {
    out.error_text = curl_easy_strerror(rc);
    if (ws.too_large) {
      out.error_text = "response body exceeds " + std::to_string(options_.max_body_bytes) +
                       " bytes";
    } else if (errbuf[0] != '\0') {
      out.error_text += std::string(": ") + errbuf;
    }
  }
  return out;
}

HttpClient& SharedClient() {
  static HttpClient* client = new HttpClient();
  return *client;
}

Status SetProxy(const std::optional<std::string>& proxy) { return SharedClient().SetProxy(proxy); }

}  // namespace korva::rest
