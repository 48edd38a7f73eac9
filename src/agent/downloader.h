// The update service's downloads through the process-wide HTTP client (its
// proxy setting), with no limit on the whole transfer and 30 s of silence
// allowed.
#pragma once

#include <chrono>
#include <memory>

#include "rest/http_client.h"
#include "update/update.h"

namespace korva::agent {

class ClientDownloader : public services::Downloader {
 public:
  explicit ClientDownloader(const rest::HttpClient& client,
                            std::chrono::milliseconds stall = std::chrono::seconds(30))
      : client_(client), stall_(stall) {}

  services::DownloadOutcome Fetch(
      const std::string& url, bool https_only,
      const std::function<void(std::optional<std::uint64_t>)>& on_length,
      const std::function<bool(std::string_view)>& on_chunk) override;

 private:
  const rest::HttpClient& client_;
  const std::chrono::milliseconds stall_;
};

}  // namespace korva::agent
