#include "sub/fetch.h"

#include <algorithm>

#include "build_config.h"
#include "platform/http.h"
#include "sub/expire.h"
#include "sub/link.h"
#include "sub/text.h"

namespace twvpn_desktop {
namespace {

// Tabs and visible ASCII only; anything else means the header cannot be trusted as text.
bool is_plain_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

ServiceEndpoint production_service_endpoint() {
  return {build::kServiceBase, std::chrono::seconds(15), build::kTestCaFile};
}

Result<Subscription> fetch_subscription(const std::string& token, const ServiceEndpoint& service) {
  platform::HttpRequest request;
  // The token goes in as it is; the client's URL parser escapes what it must.
  request.url = service.base + "/sub/" + token;
  request.user_agent = "TARNWICKEL-VPN/0.1.0";
  request.time_limit = service.time_limit;
  request.proxy_choice = platform::ProxyChoice::environment;
  request.extra_ca_file = service.extra_ca_file;
  request.read_body_of_failures = false;

  auto answer = platform::http_get(request);
  if (!answer) return Failure{answer.error()};
  const platform::HttpResponse& response = *answer;
  if (response.status == 404) return Failure{"not_found"};
  if (response.status < 200 || response.status > 299) {
    std::string text = "server " + std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    return Failure{text};
  }

  Subscription subscription;
  if (const auto userinfo = response.header("subscription-userinfo"); userinfo && is_plain_header_text(*userinfo)) {
    subscription.expires_at = parse_expire(*userinfo);
  }
  auto server = parse_subscription(decode_utf8_lossy(response.body));
  if (!server) return Failure{server.error()};
  subscription.server = std::move(server).value();
  return subscription;
}

Result<Subscription> fetch_subscription(const std::string& token) {
  return fetch_subscription(token, production_service_endpoint());
}

}  // namespace twvpn_desktop
