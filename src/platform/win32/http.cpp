// WinHTTP, one session per request. Redirects are followed here rather than by WinHTTP,
// so that each hop counts against the limit of ten and picks its own proxy from the
// environment, as libcurl does on Linux. The system proxy is never consulted: while the
// program is connected in proxy mode it points at our own core.
//
// Trust: the Windows certificate store. HttpRequest::extra_ca_file is not read here;
// Windows test set-ups add their CA to the store of the test account instead.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/http_text.h"
#include "platform/win32/text.h"

namespace twvpn_desktop::platform {
namespace {

using Clock = std::chrono::steady_clock;
using win32::narrow;
using win32::widen;

constexpr int kMaxRedirects = 10;

// The most bytes of an answer's head that WinHTTP may hold, as on Linux, where the trailers
// count too. WinHTTP keeps a chunked body's trailers for WinHttpQueryHeadersEx, and this is
// the only bound on header data that it offers; its documented default is the same 64 KiB,
// set here so that no other default can widen it. (Wine never reads the trailers, and
// ignores this option.)
constexpr DWORD kHeaderLimit = 64 * 1024;

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_) ::WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// The parts of an absolute http or https URL.
struct Target {
  std::string scheme;  // "http" or "https", lower case
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;
};

std::optional<Target> crack(const std::string& url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  Target target;
  target.scheme = parts.nScheme == INTERNET_SCHEME_HTTPS ? "https" : "http";
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (target.host.empty()) return std::nullopt;
  target.port = parts.nPort;
  target.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));  // a fragment never goes on the wire
  target.path_and_query += extra;
  if (target.path_and_query.empty() || target.path_and_query.front() != L'/') {
    target.path_and_query.insert(0, L"/");
  }
  return target;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) input.remove_prefix(3);
    else if (input.starts_with("./")) input.remove_prefix(2);
    else if (input.starts_with("/./")) input.remove_prefix(2);
    else if (input == "/.") input = "/";
    else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t cut = output.rfind('/');
      output.erase(cut == std::string::npos ? 0 : cut);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      output += input.substr(0, next);
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

// A Location header's target resolved against the URL that answered (RFC 3986 section 5.2).
std::string resolve_reference(const std::string& base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  const std::size_t colon = reference.find(':');
  const std::size_t first_delimiter = reference.find_first_of("/?");
  if (colon != std::string_view::npos && colon > 0 &&
      (first_delimiter == std::string_view::npos || colon < first_delimiter)) {
    return std::string(reference);  // absolute
  }
  const std::size_t scheme_end = base.find("://");
  const std::string scheme = base.substr(0, scheme_end + 1);  // "https:"
  const std::size_t authority_end = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, authority_end);   // "https://host:port"
  std::string base_path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  base_path = base_path.substr(0, base_path.find('#'));
  const std::string base_query_free = base_path.substr(0, base_path.find('?'));

  if (reference.starts_with("//")) return scheme + std::string(reference);
  if (reference.starts_with("/")) {
    const std::size_t query = reference.find('?');
    return origin + remove_dot_segments(reference.substr(0, query)) +
           std::string(query == std::string_view::npos ? "" : reference.substr(query));
  }
  if (reference.empty()) return origin + base_path;
  if (reference.starts_with("?")) return origin + base_query_free + std::string(reference);
  const std::size_t query = reference.find('?');
  const std::string merged =
      base_query_free.substr(0, base_query_free.rfind('/') + 1) + std::string(reference.substr(0, query));
  return origin + remove_dot_segments(merged) +
         std::string(query == std::string_view::npos ? "" : reference.substr(query));
}

// An IPv4 address in dotted form, as a number.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    std::uint32_t part = 0;
    while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || part > 255) return std::nullopt;
    address = (address << 8) | part;
    text.remove_prefix(digits);
    if (++parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

// NO_PROXY as libcurl reads it: "*" for every host; otherwise a comma- or blank-separated
// list in which a name matches the host and every host below it, and an IP address
// (IPv4 also with a "/bits" prefix length) matches only that address.
bool bypassed(std::string_view host, const std::string& no_proxy) {
  std::string name = lowercase(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const auto host_ipv4 = ipv4(name);
  const bool host_is_address = host_ipv4 || name.find(':') != std::string::npos;
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t end = no_proxy.find_first_of(", ", start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = lowercase(trim_header_space(std::string_view(no_proxy).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (host_is_address) {
      if (host_ipv4) {
        const std::size_t slash = entry.find('/');
        const auto network = ipv4(std::string_view(entry).substr(0, slash));
        int bits = 32;
        if (slash != std::string::npos) {
          const std::string length = entry.substr(slash + 1);
          if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos) continue;
          bits = std::stoi(length);
          if (bits > 32) continue;
        }
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        if (network && (*network & mask) == (*host_ipv4 & mask)) return true;
      } else if (entry == name) {
        return true;
      }
      continue;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (name == entry) return true;
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// A proxy given as a URL ("http://host:port", or "host:port") in WinHTTP's form
// "host:port"; nothing for a kind of proxy that WinHTTP cannot speak.
Result<std::wstring> proxy_server(std::string address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end != std::string::npos) {
    if (!equal_ignoring_case(address.substr(0, scheme_end), "http")) {
      return Failure{"unsupported proxy scheme: " + address.substr(0, scheme_end)};
    }
    address.erase(0, scheme_end + 3);
  }
  address = address.substr(0, address.find('/'));
  if (address.find('@') != std::string::npos) return Failure{"proxy credentials are not supported"};
  if (address.empty()) return Failure{"empty proxy address"};
  // libcurl's default proxy port.
  const std::size_t bracket = address.rfind(']');
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) address += ":1080";
  return widen(address);
}

// The proxy for one hop: nothing for a direct connection.
Result<std::optional<std::wstring>> choose_proxy(const HttpRequest& request, const Target& target) {
  switch (request.proxy_choice) {
    case ProxyChoice::none:
      return std::optional<std::wstring>();
    case ProxyChoice::given: {
      auto server = proxy_server(request.proxy);
      if (!server) return Failure{server.error()};
      return std::optional<std::wstring>(std::move(*server));
    }
    case ProxyChoice::environment:
      break;
  }
  const std::string no_proxy = environment("no_proxy").value_or("");
  if (!no_proxy.empty() && bypassed(narrow(target.host), no_proxy)) return std::optional<std::wstring>();
  // Like libcurl: the scheme's own variable, then ALL_PROXY. Windows variable names
  // ignore case, so HTTPS_PROXY and https_proxy are one variable here.
  std::optional<std::string> address = environment(target.scheme == "https" ? "https_proxy" : "http_proxy");
  if (!address) address = environment("all_proxy");
  if (!address) return std::optional<std::wstring>();
  auto server = proxy_server(*address);
  if (!server) return Failure{server.error()};
  return std::optional<std::wstring>(std::move(*server));
}

std::string describe_error(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes the socket's own code on
      return "operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve host";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS: the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS handshake failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid answer from the server";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
      return "the answer's headers and trailers are longer than " + std::to_string(kHeaderLimit) + " bytes";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol";
    default: return "WinHTTP error " + std::to_string(error);
  }
}

Failure last_failure() { return Failure{describe_error(::GetLastError())}; }

// The time left before the deadline, for WinHTTP's per-step time-outs (0 is "no limit"
// there, so a deadline that has passed still gives one millisecond).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : unlimited_(limit.count() <= 0), end_(Clock::now() + limit) {}
  bool unlimited() const { return unlimited_; }
  Clock::time_point end() const { return end_; }
  bool passed() const { return !unlimited_ && Clock::now() >= end_; }
  int remaining_ms() const {
    if (unlimited_) return 0;
    // Rounded up, so a step's time-out never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
  }
  // The connect's own time-out stays unset: with one, Wine's WinHTTP fails loopback
  // connects at random. The guard below bounds the connect instead.
  bool apply(HINTERNET request) const {
    const int left = remaining_ms();
    return ::WinHttpSetTimeouts(request, left, 0, left, left) &&
           (unlimited_ || ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                             const_cast<int*>(&left), sizeof left));
  }

 private:
  bool unlimited_;
  Clock::time_point end_;
};

// A request handle that a thread of its own closes when the deadline passes during a
// call, which makes WinHTTP fail that call: closing the request is how WinHTTP cancels
// one. Outside a call the handle is left alone, and the next call is not made.
class GuardedRequest {
 public:
  GuardedRequest(HINTERNET handle, const Deadline& deadline) : handle_(handle) {
    if (handle_ && !deadline.unlimited()) watcher_ = std::thread([this, end = deadline.end()] { watch(end); });
  }
  GuardedRequest(const GuardedRequest&) = delete;
  GuardedRequest& operator=(const GuardedRequest&) = delete;
  ~GuardedRequest() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (handle_ && !closed_) ::WinHttpCloseHandle(handle_);
  }
  explicit operator bool() const { return handle_ != nullptr; }

  // Runs `call` with the handle unless the deadline has passed; false when it has, or
  // when the call failed.
  template <class Call>
  bool run(Call call) {
    {
      std::lock_guard lock(mutex_);
      if (expired_) return false;
      in_call_ = true;
    }
    const bool ok = call(handle_);
    const DWORD error = ::GetLastError();
    std::lock_guard lock(mutex_);
    in_call_ = false;
    ::SetLastError(error);
    return ok && !expired_;
  }

 private:
  void watch(Clock::time_point end) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, end, [&] { return done_; })) return;
    expired_ = true;
    if (in_call_) {
      closed_ = true;
      ::WinHttpCloseHandle(handle_);
    }
  }

  HINTERNET handle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool expired_ = false;
  bool in_call_ = false;
  bool closed_ = false;
  std::thread watcher_;
};

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The header lines after the status line, as received, in order.
std::vector<std::pair<std::string, std::string>> parse_headers(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t start = raw.find("\r\n");
  while (start != std::string::npos && start + 2 < raw.size()) {
    start += 2;
    const std::size_t end = raw.find("\r\n", start);
    const std::string_view line = trim_header_space(std::string_view(raw).substr(start, end - start));
    start = end;
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_header_space(line.substr(colon + 1))));
  }
  return headers;
}

struct Hop {
  HttpResponse response;
  std::optional<std::string> location;  // the next URL when this answer is followed
};

Result<Hop> exchange(const HttpRequest& request, const std::string& url, const Deadline& deadline) {
  const auto target = crack(url);
  if (!target) return Failure{"unsupported or malformed URL: " + url};
  const auto proxy = choose_proxy(request, *target);
  if (!proxy) return Failure{proxy.error()};

  const std::wstring agent = request.user_agent ? widen(*request.user_agent) : std::wstring();
  InternetHandle session(::WinHttpOpen(
      request.user_agent ? agent.c_str() : nullptr,
      proxy->has_value() ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      proxy->has_value() ? (*proxy)->c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last_failure();
  InternetHandle connection(::WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
  if (!connection) return last_failure();
  const wchar_t* accept[] = {L"*/*", nullptr};
  GuardedRequest exchange(::WinHttpOpenRequest(connection.get(), L"GET", target->path_and_query.c_str(),
                                               L"HTTP/1.1", WINHTTP_NO_REFERER, accept,
                                               target->scheme == "https" ? WINHTTP_FLAG_SECURE : 0),
                          deadline);
  if (!exchange) return last_failure();
  const auto failed = [&] { return deadline.passed() ? Failure{"operation timed out"} : last_failure(); };
  const bool sent = exchange.run([&](HINTERNET handle) {
    // Redirects are ours; no cookies, no credentials sent anywhere.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    DWORD header_limit = kHeaderLimit;
    ::WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    return ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) &&
           ::WinHttpSetOption(handle, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_limit, sizeof header_limit) &&
           deadline.apply(handle) &&
           ::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
           ::WinHttpReceiveResponse(handle, nullptr);
  });
  if (!sent) return failed();

  Hop hop;
  std::string raw_headers;
  const bool answered = exchange.run([&](HINTERNET handle) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    hop.response.status = static_cast<int>(status);
    hop.response.reason = narrow(query_text(handle, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    raw_headers = narrow(query_text(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L""));
    return true;
  });
  if (!answered) return failed();
  hop.response.headers = parse_headers(raw_headers);

  const int status = hop.response.status;
  if (status >= 300 && status <= 399) {
    if (auto location = hop.response.header("location"); location && !location->empty()) {
      hop.location = resolve_reference(url, *location);
      return hop;
    }
  }
  if (!request.read_body_of_failures && !is_success(status)) return hop;

  // Asking what has arrived first keeps each read from waiting for a full buffer, so a
  // body that trickles in still meets the deadline between reads.
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    const bool read = exchange.run([&](HINTERNET handle) {
      DWORD available = 0;
      return deadline.apply(handle) && ::WinHttpQueryDataAvailable(handle, &available) &&
             (available == 0 ||
              ::WinHttpReadData(handle, buffer, std::min<DWORD>(available, sizeof buffer), &got));
    });
    if (!read) return failed();
    if (got == 0) break;
    if (got > request.body_limit - hop.response.body.size()) {
      return Failure{"the answer's body is longer than " + std::to_string(request.body_limit) + " bytes"};
    }
    hop.response.body.append(buffer, got);
  }
  if (deadline.passed()) return Failure{"operation timed out"};
  hop.response.body_read = true;
  return hop;
}

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request) {
  const Deadline deadline(request.time_limit);
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto result = exchange(request, url, deadline);
    if (!result) return Failure{result.error()};
    Hop& hop = result.value();
    if (!hop.location) return std::move(hop.response);
    if (redirects == kMaxRedirects) return Failure{"too many redirects (more than 10)"};
    // A hop to plain HTTP would show the path (the subscription's token) and the answer
    // to anyone on the way.
    const std::string_view location = *hop.location;
    if (!equal_ignoring_case(location.substr(0, location.find(':')), "https")) {
      return Failure{"a redirect to a target that is not https"};
    }
    url = std::move(*hop.location);
  }
}

}  // namespace twvpn_desktop::platform
