#pragma once

namespace korva {

// Fixed at build time.
inline constexpr char kServerVersion[] = "v1.3.6";
inline constexpr char kGitVersion[] = "a4a4372";
// What the agent announces to the API server as its client version.
inline constexpr char kClientVersion[] = "v1.5.0";

}  // namespace korva
