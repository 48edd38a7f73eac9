/*
 * Gets a fresh verification code and logs in with it, either by calling the API service directly
 * or through the console's HTTP routes. In both ways the code is simply the text handed out as the
 * captcha image, and a code that could not be had is sent as empty strings, so the login's own
 * answer tells the caller what happened.
 */
#include "support/captcha_login.h"

#include <boost/json.hpp>

namespace korva::testing {

namespace bj = boost::json;

Result<TokenData> LoginWithCode(apiserver::ApiServerService& api, const std::string& username,
                                const std::string& password, const std::string& client_type,
                                const std::string& device_uuid) {
  std::optional<apiserver::Captcha> code = api.GenerateCaptcha();
  std::string id, value;
  if (code) {
    if (auto it = code->find("captcha_id"); it != code->end()) id = it->second;
    if (auto it = code->find("captcha_image"); it != code->end()) value = it->second;
  }
  return api.Login(username, password, id, value, client_type, device_uuid);
}

HttpResponse ConsoleLogin(int port, const std::string& username, const std::string& password) {
  std::string id, value;
  HttpResponse shown = Fetch(port, "GET", "/v1/captcha");
  boost::system::error_code ec;
  // With an error code given, parse reports a malformed body through it and does not throw.
  bj::value v = bj::parse(shown.body, ec);
  if (!ec && v.is_object()) {
    const bj::value* data = v.as_object().if_contains("data");
    if (data != nullptr && data->is_object()) {
      const bj::object& d = data->as_object();
      if (const bj::value* i = d.if_contains("captcha_id"); i && i->is_string()) {
        id = std::string(i->as_string());
      }
      if (const bj::value* c = d.if_contains("captcha_image"); c && c->is_string()) {
        value = std::string(c->as_string());
      }
    }
  }
  // The text received as "captcha_image" goes back under another name, "captcha_value".
  bj::object body{
      {"username", username}, {"password", password}, {"captcha_id", id}, {"captcha_value", value}};
  return Fetch(port, "POST", "/v1/login", {{"Content-Type", "application/json"}},
               bj::serialize(body));
}

}  // namespace korva::testing
