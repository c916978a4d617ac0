// The WinHTTP client against the Linux-side loopback services (tests/win32/peer), run as
// one program under the peer: TLS with the test CA in the account's root store, status
// and headers, redirects, the time limit, the body's limit and the three proxy choices.
#include "platform/http.h"

#include <windows.h>
#include <psapi.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "support/body_limit_cases.h"

namespace twvpn_desktop::platform {
namespace {

using namespace std::chrono_literals;

std::string peer(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set: run under twvpn_http_peer");
  return value;
}

// Test builds trust the service's CA as a Windows user would: through the root store of
// the (test) account, for as long as these tests run.
class TrustTheTestService : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string pem = peer("TWVPN_PEER_CA_PEM");
    DWORD size = 0;
    ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
    std::string der(size, '\0');
    ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr));
    // The store reaches the registry, where the client's chain engine reads it, when closed.
    const HCERTSTORE store = open_root();
    ASSERT_TRUE(store);
    PCCERT_CONTEXT added = nullptr;
    const bool ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       size, CERT_STORE_ADD_REPLACE_EXISTING, &added);
    DWORD hash_size = sizeof hash_;
    if (ok) ::CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, hash_, &hash_size);
    ::CertFreeCertificateContext(added);
    ::CertCloseStore(store, 0);
    ASSERT_TRUE(ok);
  }
  void TearDown() override {
    const HCERTSTORE store = open_root();
    CRYPT_HASH_BLOB blob{sizeof hash_, hash_};
    if (PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr)) {
      ::CertDeleteCertificateFromStore(found);  // also frees the context
    }
    ::CertCloseStore(store, 0);
  }

 private:
  static HCERTSTORE open_root() {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  }
  BYTE hash_[20] = {};
};

const auto* const trust = ::testing::AddGlobalTestEnvironment(new TrustTheTestService);

const char* const kProxyVariables[] = {"ALL_PROXY",   "all_proxy",   "HTTP_PROXY", "http_proxy",
                                       "HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy"};

void set_variable(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

class WinHttp : public ::testing::Test {
 protected:
  WinHttp() {
    for (const char* name : kProxyVariables) set_variable(name, "");  // "" removes it
  }
  ~WinHttp() override {
    for (const char* name : kProxyVariables) set_variable(name, "");
  }
  static HttpRequest request(const std::string& url, ProxyChoice choice = ProxyChoice::none, std::string proxy = "") {
    HttpRequest r;
    r.url = url;
    r.time_limit = 10s;
    r.proxy_choice = choice;
    r.proxy = std::move(proxy);
    return r;
  }
  static std::string seen_by(const std::string& proxy) {
    const auto answer = http_get(request(peer("TWVPN_PEER_HTTP") + "/seen/" + proxy));
    return answer ? answer->body : "(could not ask: " + answer.error() + ")";
  }
  const std::string https = peer("TWVPN_PEER_HTTPS");
  const std::string http = peer("TWVPN_PEER_HTTP");
};

TEST_F(WinHttp, StatusReasonHeadersAndBody) {
  const auto response = http_get(request(https + "/json"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->header("x-TWICE"), "first") << "the first of two, names without case";
  EXPECT_EQ(response->header("missing"), std::nullopt);
  EXPECT_EQ(response->body, "{}");
  EXPECT_TRUE(response->body_read);
}

// What reaches the server: HTTP/1.1, "accept: */*", no compression, no cookies or
// credentials, a user agent only when one is given.
TEST_F(WinHttp, TheRequestCarriesOnlyWhatTheClientPromises) {
  auto without = http_get(request(https + "/request"));
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->body,
            "version: HTTP/1.1\nUser-Agent: (none)\nAccept: */*\nAccept-Encoding: (none)\nCookie: (none)\n"
            "Authorization: (none)\ntarget: /request\n");
  HttpRequest with = request(https + "/request?token=Ab%20C");
  with.user_agent = "TARNWICKEL-VPN/0.1.0";
  const auto answer = http_get(with);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->body.find("User-Agent: TARNWICKEL-VPN/0.1.0\n"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find("target: /request?token=Ab%20C\n"), std::string::npos) << answer->body;
}

TEST_F(WinHttp, AFailureBodyIsReadOnlyWhenAskedFor) {
  HttpRequest missing = request(https + "/status/404");
  auto answer = http_get(missing);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->reason, "Not Found");
  EXPECT_EQ(answer->body, "the body of 404");
  missing.read_body_of_failures = false;
  answer = http_get(missing);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_FALSE(answer->body_read);
  EXPECT_EQ(answer->body, "");
}

TEST_F(WinHttp, RedirectsUpToTen) {
  auto answer = http_get(request(https + "/hop/10"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, "arrived");
  const auto too_many = http_get(request(https + "/hop/11"));
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().find("redirect"), std::string::npos) << too_many.error();

  answer = http_get(request(https + "/relative/a/b"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, "c with x=1") << "a relative target, resolved against the answering URL";

  answer = http_get(request(https + "/nowhere"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302) << "a redirect without a target is the answer";
}

// The subscription's path carries the access token and its answer picks the server; one hop
// to plain HTTP would hand both to anyone on the way.
TEST_F(WinHttp, ARedirectThatLeavesHttpsFails) {
  const std::string plain_authority = http.substr(std::string("http://").size());
  struct Case {
    std::string from;  // the origin that answers with the redirect
    std::string to;
    bool followed;
  };
  const Case cases[] = {
      {https, http + "/json", false},
      {https, "HTTP://" + plain_authority + "/json", false},
      {http, http + "/json", false},  // a plain start does not make plain hops safe
      {http, "/json", false},
      {https, https + "/json", true},
      {https, "/json", true},
      {http, https + "/json", true},
  };
  for (const Case& c : cases) {
    const auto answer = http_get(request(c.from + "/redirect?to=" + c.to));
    if (c.followed) {
      ASSERT_TRUE(answer) << c.from << " -> " << c.to << ": " << answer.error();
      EXPECT_EQ(answer->body, "{}") << c.from << " -> " << c.to;
    } else {
      EXPECT_FALSE(answer) << c.from << " -> " << c.to << " was followed";
    }
  }
}

// A body of exactly the limit is read; one byte more fails, however its length is told.
TEST_F(WinHttp, ABodyLongerThanItsLimitFails) {
  testing::expect_body_limits([&](const std::string& path) { return request(https + path); });
}

std::size_t peak_working_set() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters) ? counters.PeakWorkingSetSize : 0;
}

// The reading stops at the limit, so a huge answer costs no more than the limit.
TEST_F(WinHttp, A200MbAnswerLeavesPeakMemoryWhereItWas) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t before = peak_working_set();
  ASSERT_GT(before, 0u);
  HttpRequest huge = request(https + "/size/" + std::to_string(200 * kMiB) + "/chunked");
  huge.body_limit = kMiB;
  huge.time_limit = 60s;
  EXPECT_FALSE(http_get(huge));
  EXPECT_LT(peak_working_set(), before + 64 * kMiB);
  const auto next = http_get(request(https + "/json"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, "{}");
}

// Trailer lines without end cost no more than the limit on the head: WinHTTP stops there
// (Windows) or never reads past the body's last chunk (Wine), and they never become headers.
TEST_F(WinHttp, EndlessTrailersLeavePeakMemoryWhereItWas) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t before = peak_working_set();
  ASSERT_GT(before, 0u);
  HttpRequest endless = request(peer("TWVPN_PEER_ENDLESS_TRAILERS"));
  endless.time_limit = 60s;
  const auto answer = http_get(endless);
  EXPECT_LT(peak_working_set(), before + 32 * kMiB);
  if (answer) {
    EXPECT_EQ(answer->body, "{}");
    EXPECT_EQ(answer->header("X-T"), std::nullopt);
  }
}

// The limit covers the whole exchange, a body still arriving included.
TEST_F(WinHttp, ABodyStillArrivingAtTheLimitFails) {
  HttpRequest slow = request(https + "/trickle/200");
  slow.time_limit = 1s;
  const auto started = std::chrono::steady_clock::now();
  const auto result = http_get(slow);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the limit did not end the transfer";

  // The body of a failure answer is never read, so a slow one cannot turn into a timeout.
  HttpRequest missing = request(https + "/trickle/404");
  missing.time_limit = 1s;
  missing.read_body_of_failures = false;
  const auto answer = http_get(missing);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
}

TEST_F(WinHttp, FailuresOfTrustAndConnection) {
  const auto untrusted = http_get(request(peer("TWVPN_PEER_UNTRUSTED") + "/json"));
  ASSERT_FALSE(untrusted) << "a certificate from a CA the store does not hold";
  const auto nobody = http_get(request("https://127.0.0.1:1/json"));
  EXPECT_FALSE(nobody);
  EXPECT_FALSE(http_get(request("ftp://127.0.0.1/json")));
}

// ProxyChoice::none and ::given never look at the environment; ::environment follows it
// as libcurl does, and never the system proxy. Wine's WinHTTP takes a proxy that has the
// target's host name for no proxy at all, so each case names the two differently.
TEST_F(WinHttp, TheThreeProxyChoices) {
  const auto proxy = [](const char* which, const char* host) {
    return std::string("http://") + host + ":" + peer(which);
  };
  const std::string environment_proxy = proxy("TWVPN_PEER_ENVIRONMENT_PROXY_PORT", "127.0.0.1");
  const std::string authority = https.substr(std::string("https://").size());
  for (const char* name : {"ALL_PROXY", "HTTPS_PROXY"}) set_variable(name, environment_proxy);

  auto answer = http_get(request(https + "/json", ProxyChoice::none));
  ASSERT_TRUE(answer) << answer.error();
  set_variable("NO_PROXY", "127.0.0.1,localhost");
  answer = http_get(request(https + "/json", ProxyChoice::given, proxy("TWVPN_PEER_GIVEN_PROXY_PORT", "127.0.0.1")));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(seen_by("environment"), "");
  EXPECT_EQ(seen_by("given"), "CONNECT " + authority + " HTTP/1.1\n") << "NO_PROXY must not route around a given proxy";

  ASSERT_TRUE(http_get(request(https + "/json", ProxyChoice::environment)));
  EXPECT_EQ(seen_by("environment"), "") << "NO_PROXY names the host";
  set_variable("NO_PROXY", "example.com,.host");
  answer = http_get(request(https + "/json", ProxyChoice::environment));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(seen_by("environment"), "CONNECT " + authority + " HTTP/1.1\n");

  // Plain HTTP to an address: HTTP_PROXY (Windows variable names ignore case), the request
  // in absolute form; NO_PROXY matches addresses whole or by network, never by suffix.
  set_variable("HTTP_PROXY", proxy("TWVPN_PEER_ENVIRONMENT_PROXY_PORT", "localhost"));
  set_variable("ALL_PROXY", "http://127.0.0.1:1");
  const std::string seen_before = seen_by("environment");
  for (const char* no_proxy : {".0.1", "0.0.1", "127.0.0.2,10.0.0.0/8"}) {
    set_variable("NO_PROXY", no_proxy);
    const auto plain = http_get(request(http + "/json", ProxyChoice::environment));
    ASSERT_TRUE(plain) << plain.error();
  }
  const std::string through = "GET " + http + "/json HTTP/1.1\n";
  EXPECT_EQ(seen_by("environment"), seen_before + through + through + through);
  for (const char* no_proxy : {"127.0.0.1", "127.0.0.0/8", "*"}) {
    set_variable("NO_PROXY", no_proxy);
    ASSERT_TRUE(http_get(request(http + "/json", ProxyChoice::environment)));
  }
  EXPECT_EQ(seen_by("environment"), seen_before + through + through + through) << "bypassed";

  const auto refused = http_get(request(https + "/json", ProxyChoice::given, "http://127.0.0.1:1"));
  EXPECT_FALSE(refused) << "a proxy that refuses is a failure, not a way around it";
  EXPECT_FALSE(http_get(request(https + "/json", ProxyChoice::given, "socks5://127.0.0.1:1080")));
}

}  // namespace
}  // namespace twvpn_desktop::platform
