/*
 * Fits the HTTP client's download to the update service's interface: the callbacks go through
 * unchanged, and the client's result is copied field by field into the service's outcome.
 */
#include "agent/downloader.h"

namespace korva::agent {

services::DownloadOutcome ClientDownloader::Fetch(
    const std::string& url, bool https_only,
    const std::function<void(std::optional<std::uint64_t>)>& on_length,
    const std::function<bool(std::string_view)>& on_chunk) {
  rest::DownloadOptions options;
  options.stall = stall_;
  options.https_only = https_only;
  rest::DownloadResult r = client_.Download(url, options, on_length, on_chunk);
  return services::DownloadOutcome{r.complete, r.got_headers, r.error};
}

}  // namespace korva::agent
