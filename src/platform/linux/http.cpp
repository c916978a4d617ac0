// libcurl's easy interface, one handle per request.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http_text.h"

namespace twvpn_desktop::platform {
namespace {

// The most bytes of status lines, headers and trailers of one request, redirects included.
// libcurl bounds the headers but keeps every trailer line, so without this a hostile
// server could make the program hold any amount.
constexpr std::size_t kHeaderLimit = 64 * 1024;

struct Transfer {
  const HttpRequest* request;
  HttpResponse response;
  bool location_seen = false;
  bool headers_done = false;  // what follows is the body, then trailers
  bool stopped_before_body = false;
  bool body_too_long = false;
  std::size_t header_bytes = 0;
  bool headers_too_long = false;
};

// Called once per header line of every response, redirects included; a status line
// starts a new response, so only the last one's headers remain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer.header_bytes += line.size();
  if (transfer.header_bytes > kHeaderLimit) {
    transfer.headers_too_long = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    transfer.response = HttpResponse{};
    transfer.location_seen = false;
    transfer.headers_done = false;
    // "HTTP/1.1 404 Not Found": the reason phrase may be empty or hold spaces.
    const std::size_t code_start = line.find(' ');
    if (code_start != std::string_view::npos) {
      const std::string_view rest = line.substr(code_start + 1);
      int status = 0;
      std::size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        status = status * 10 + (rest[digits] - '0');
        ++digits;
      }
      transfer.response.status = status;
      transfer.response.reason = std::string(trim_header_space(rest.substr(digits)));
    }
    return line.size();
  }
  // libcurl passes the trailers of a chunked body here too; they are not the answer's
  // headers.
  if (transfer.headers_done) return line.size();
  const std::string_view content = trim_header_space(line);
  if (content.empty()) {
    transfer.headers_done = true;
    // End of this response's headers. An answer that will not be followed and whose body
    // is not wanted ends the transfer here, so a slow body cannot turn it into a timeout.
    const int status = transfer.response.status;
    const bool will_follow = status >= 300 && status <= 399 && transfer.location_seen;
    if (!transfer.request->read_body_of_failures && !is_success(status) && !will_follow &&
        status >= 200) {
      transfer.stopped_before_body = true;
      return 0;
    }
    return line.size();
  }
  const std::size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    std::string name(content.substr(0, colon));
    if (equal_ignoring_case(name, "location")) transfer.location_seen = true;
    transfer.response.headers.emplace_back(std::move(name),
                                           std::string(trim_header_space(content.substr(colon + 1))));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.request->read_body_of_failures && !is_success(transfer.response.status)) {
    transfer.stopped_before_body = true;
    return 0;
  }
  // A short count ends the transfer before the body can outgrow its limit.
  if (size * count > transfer.request->body_limit - transfer.response.body.size()) {
    transfer.body_too_long = true;
    return 0;
  }
  transfer.response.body.append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request) {
  // Global set-up is not thread-safe; do it once before any handle exists.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failure{"the HTTP client could not be created"};
  CURL* handle = curl.get();
  Transfer transfer{&request};
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded program
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Only HTTPS and plain HTTP, and a redirect only to HTTPS: a hop to plain HTTP would
  // show the path (the subscription's token) and the answer to anyone on the way.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (request.user_agent) curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent->c_str());
  // CURLOPT_CAINFO replaces the default bundle but keeps the default CA folder
  // (/etc/ssl/certs on Debian), so the system's roots stay trusted beside the test CA.
  if (!request.extra_ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.extra_ca_file.c_str());

  switch (request.proxy_choice) {
    case ProxyChoice::environment:
      break;  // libcurl reads the proxy variables itself when no proxy is set
    case ProxyChoice::none:
      curl_easy_setopt(handle, CURLOPT_PROXY, "");  // "" turns the variables off too
      break;
    case ProxyChoice::given:
      curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy.c_str());
      // Without this, NO_PROXY from the environment would still send some hosts around it.
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
      break;
  }
  // A tunnel's "200 Connection established" is not the answer; keep it out of the headers.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    if (transfer.stopped_before_body) return std::move(transfer.response);
    if (transfer.headers_too_long) {
      return Failure{"the answer's headers and trailers are longer than " + std::to_string(kHeaderLimit) + " bytes"};
    }
    if (transfer.body_too_long) {
      return Failure{"the answer's body is longer than " + std::to_string(request.body_limit) + " bytes"};
    }
    return Failure{error[0] != '\0' ? error : curl_easy_strerror(code)};
  }
  transfer.response.body_read = true;
  return std::move(transfer.response);
}

}  // namespace twvpn_desktop::platform
