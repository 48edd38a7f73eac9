// Compact JSON Web Tokens signed with HMAC-SHA (HS256, HS384, HS512).
//
// Only these three algorithms are accepted: "none" and every other "alg"
// are refused, as is an empty key. Signatures are compared in constant time.
// The payload's claims are not checked here (see identity.h).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.h"

namespace korva::web::jwt {

// Header {"alg":"HS256","typ":"JWT"} and the given payload, signed with `key`.
Result<std::string> SignHS256(const boost::json::object& payload, std::string_view key);

// Checks form and signature and returns the payload object.
Result<boost::json::object> Verify(std::string_view token, std::string_view key);

std::string Base64UrlEncode(std::string_view bytes);
// Accepts the unpadded URL alphabet only; nullopt-like error otherwise.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace korva::web::jwt
