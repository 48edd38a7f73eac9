/*
 * Streams one GET body through libcurl into the caller's sinks and then judges the outcome.
 * Download sets up a fresh handle and blocks in curl_easy_perform, which calls OnChunk on the same
 * thread for the body. A Transfer on Download's stack links the two: OnChunk records there why it
 * stopped, and Download reads those flags afterwards to choose the error text.
 */
#include <curl/curl.h>

#include <algorithm>

#include "rest/http_client.h"

namespace korva::rest {
namespace {

// Borrows Download's locals and arguments, so it must not be used after that call returns.
struct Transfer {
  CURL* handle = nullptr;
  const LengthSink* on_length = nullptr;
  const ChunkSink* on_chunk = nullptr;
  DownloadResult* result = nullptr;
  // Set at the first callback, so the status check and the length report happen once.
  bool started = false;
  bool refused_status = false;  // a body of a non-2xx answer
  bool sink_stopped = false;
};

// Returning a count other than `n` makes libcurl abort with CURLE_WRITE_ERROR; the flags keep the
// real cause.
size_t OnChunk(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refused_status = true;
      return 0;  // the body of an error answer is no package
    }
    // Stays -1 when the answer gave no Content-Length; on_length then receives nullopt.
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t->result->content_length = static_cast<std::uint64_t>(length);
    if (*t->on_length) (*t->on_length)(t->result->content_length);
  }
  // Here 0 equals the size offered, so libcurl sees no failure.
  if (n == 0) return 0;
  if (!(*t->on_chunk)(std::string_view(data, n))) {
    t->sink_stopped = true;
    return 0;
  }
  t->result->received += n;
  return n;
}

// Rounds up to whole seconds: 1500 ms gives 2. The floor of 1 matters because 0 would switch
// libcurl's low-speed check off.
long Seconds(std::chrono::milliseconds d) {
  return std::max(1L, static_cast<long>((d.count() + 999) / 1000));
}

}  // namespace

DownloadResult HttpClient::Download(const std::string& url, const DownloadOptions& options,
                                    const LengthSink& on_length, const ChunkSink& on_chunk) const {
  DownloadResult result;
  // A copy, so SetRouting during the transfer doesn't affect it.
  Routing route = routing();
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return result;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{h, &on_length, &on_chunk, &result};
  const char* protocols = options.https_only ? "https" : "http,https";

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  // No limit on the whole transfer: a large package on a slow link takes
  // its time. Less than a byte a second for the stall time is a failure.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, Seconds(options.stall));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnChunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  switch (route.kind) {
    case Routing::Kind::kEnvironment:
      break;
    case Routing::Kind::kFixed:
      curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
      // An empty list overrides no_proxy from the environment, which could otherwise bypass the
      // fixed proxy.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      break;
    case Routing::Kind::kDirect:
      // An empty string, unlike an unset option, makes libcurl ignore the proxy variables.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  // Still unset if OnChunk never got as far as the length, as when no body byte arrived.
  if (result.content_length == std::nullopt) {
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) result.content_length = static_cast<std::uint64_t>(length);
  }
  curl_easy_cleanup(h);
  result.got_headers = result.status != 0;

  // Must precede the `rc` test, as must `sink_stopped`: both surface as CURLE_WRITE_ERROR. The
  // second half catches an error answer without a body, such as an empty 404.
  if (t.refused_status || (rc == CURLE_OK && (result.status < 200 || result.status > 299))) {
    result.error = "the server answered with status " + std::to_string(result.status);
  } else if (t.sink_stopped) {
    result.error = "the download could not be stored";
  } else if (rc != CURLE_OK) {
    result.error = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') result.error += std::string(": ") + errbuf;
  } else if (result.content_length && *result.content_length != result.received) {
    result.error = "the download ended after " + std::to_string(result.received) + " of " +
                   std::to_string(*result.content_length) + " bytes";
  } else {
    result.complete = true;
  }
  return result;
}

}  // namespace korva::rest
