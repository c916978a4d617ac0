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

// What a browser's URL parser does to text at the end of a path: tabs and line breaks
// dropped, trailing controls and spaces cut, and controls, spaces, non-ASCII and a few
// marks escaped. Sign-in only ever stores letters and digits; a token edited into the
// settings file by hand is sent the way the standard would send it.
std::string escape_path_end(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (byte <= 0x20 || byte >= 0x7F || std::string_view("\"<>`{}").find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

ServiceEndpoint production_service_endpoint() {
  return {build::kServiceBase, std::chrono::seconds(15), build::kTestCaFile};
}

Result<Subscription> fetch_subscription(const std::string& token, const ServiceEndpoint& service) {
  platform::HttpRequest request;
  request.url = service.base + "/sub/" + escape_path_end(token);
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
