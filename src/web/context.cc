/*
 * Carries a request through its handler chain and collects the answer in the reply. The chain is
 * driven by one index shared by nested Next calls and Abort, while the reply methods keep a fixed
 * status and leave a single kind of body behind. Targets and queries are split while still encoded
 * and decoded afterwards, the query only when a handler first asks for it.
 */
#include "web/context.h"

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/strings.h"

namespace korva::web {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return {};
}

// The split comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?x=1#top" gives
// path "/a?b" and raw_query "x=1".
void Request::SetTarget(std::string target_text) {
  target = std::move(target_text);
  std::string_view t = target;
  std::string_view p = t;
  raw_query.clear();
  if (auto q = t.find('?'); q != std::string_view::npos) {
    p = t.substr(0, q);
    raw_query = std::string(t.substr(q + 1));
  }
  if (auto fragment = raw_query.find('#'); fragment != std::string::npos) {
    raw_query.resize(fragment);
  }
  std::optional<std::string> decoded = PercentDecode(p, false);
  path = decoded ? std::move(*decoded) : std::string(p);
}

// Closes the descriptor held so far, then leaves -1 in the source so that only one object closes
// the new one. The self-assignment test keeps a file from being closed by its own move.
FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Replaces the first match and keeps its position and spelling; AddHeader is the way to repeat a
// name.
void Reply::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return {};
}

void Context::Start(const HandlersChain* chain, std::vector<KeyValue> params) {
  chain_ = chain;
  params_ = std::move(params);
  // The largest value wraps to 0 at the first increment in Next.
  index_ = static_cast<std::size_t>(-1);
  Next();
}

// Nested calls advance the same index, so no handler runs twice. With three handlers, if the first
// calls Next, the inner loop leaves the index at 3; the outer loop then steps to 4 and ends. Abort
// moves it far past the chain's size, which ends every active loop the same way.
void Context::Next() {
  if (chain_ == nullptr) return;
  ++index_;
  for (; index_ < chain_->size(); ++index_) {
    (*chain_)[index_](*this);
  }
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::ParseQueryOnce() const {
  if (!query_) query_ = ParseQuery(req_.raw_query, &query_malformed_);
}

bool Context::QueryMalformed() const {
  ParseQueryOnce();
  return query_malformed_;
}

std::optional<std::string> Context::Query(std::string_view name) const {
  ParseQueryOnce();
  for (const auto& [k, v] : *query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The default applies only to an absent name: "?page=" yields an empty string, not `def`.
std::string Context::DefaultQuery(std::string_view name, std::string def) const {
  std::optional<std::string> v = Query(name);
  return v ? std::move(*v) : std::move(def);
}

void Context::Status(int status) {
  if (!reply_.status_fixed) reply_.status = status;
}

void Context::String(int status, std::string_view text) {
  Status(status);
  reply_.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply_.body.assign(text);
  // A source left by an earlier Stream would be sent instead of this body.
  reply_.source.reset();
  reply_.written = true;
}

void Context::Json(int status, std::string body) {
  Status(status);
  reply_.SetHeader("Content-Type", "application/json; charset=utf-8");
  reply_.body = std::move(body);
  reply_.source.reset();
  reply_.written = true;
}

void Context::Stream(int status, std::string content_type, std::shared_ptr<BodySource> body) {
  Status(status);
  reply_.SetHeader("Content-Type", std::move(content_type));
  reply_.body.clear();
  reply_.source = std::move(body);
  reply_.written = true;
}

// Headers and any body already set are left as they are.
void Context::AbortWithStatus(int status) {
  Status(status);
  reply_.written = true;
  Abort();
}

void OutToHttp(const Response& response, Context& c) {
  c.Abort();
  c.Json(response.HttpStatus(), response.Body());
}

std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space) {
  boost::system::result<boost::urls::pct_string_view> checked =
      boost::urls::make_pct_string_view(in);
  // Malformed escapes are refused here, before decoding.
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_is_space;
  return checked->decode(opts);
}

// "a=1&&b&c=%zz&d=x=y" gives (a, 1), (b, empty) and (d, x=y). `*malformed` is never reset to
// false, so the caller must initialise it.
std::vector<KeyValue> ParseQuery(std::string_view raw, bool* malformed) {
  std::vector<KeyValue> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding after the split keeps an escaped "&" or "=" inside its name or value.
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    if (!dk || !dv) {
      if (malformed != nullptr) *malformed = true;
      continue;
    }
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

}  // namespace korva::web
