// Logging in as a user would, with a fresh verification code: the sandbox
// checks the code as the real server does.
//
//   Result<TokenData> t = testing::LoginWithCode(api, "demo", "demo-pass");
//   HttpResponse r = testing::ConsoleLogin(console_port, "demo", "demo-pass");
#pragma once

#include <string>

#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "support/http_client.h"

namespace korva::testing {

// Asks `api` for a code (the sandbox hands it out as "captcha_image") and
// logs in with it.
Result<TokenData> LoginWithCode(apiserver::ApiServerService& api, const std::string& username,
                                const std::string& password,
                                const std::string& client_type = "humanViaDevice",
                                const std::string& device_uuid = "");

// The same through the web console on `port`: GET /v1/captcha, then POST
// /v1/login (JSON) with the code it showed. The login's answer.
HttpResponse ConsoleLogin(int port, const std::string& username, const std::string& password);

}  // namespace korva::testing
