// GET /metrics: the agent's figures for a scraper.
//
// The route exists only when the configuration's `setting.metrics` names
// how scrapers prove themselves: a bearer token ("Authorization: Bearer
// <token>"; a missing or wrong one gets 401), or "local" (peers on a
// loopback address only; others get 403). Empty: no route (404).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace korva::web {

inline constexpr char kMetricsLocal[] = "local";

// The handler for the setting, or an empty one when the setting turns the
// route off. `page` writes the figures (metrics::Default().Text()).
HandlerFunc MetricsHandler(std::string setting, std::function<std::string()> page);

// True when `remote_addr` ("ip:port", "[v6]:port") is a loopback address.
bool IsLoopbackPeer(std::string_view remote_addr);

}  // namespace korva::web
