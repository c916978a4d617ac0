#include "platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <thread>

#include "service_fixture.h"
#include "support/forward_proxy.h"
#include "support/body_limit_cases.h"
#include "support/peak_memory.h"

namespace twvpn_desktop::platform {
namespace {

using namespace std::chrono_literals;

class HttpGet : public testing::ServiceTest {
 protected:
  void SetUp() override {
    service.routes().Get("/json", [this](const httplib::Request& request, httplib::Response& response) {
      user_agent = request.has_header("User-Agent") ? request.get_header_value("User-Agent") : "(none)";
      response.set_header("X-Twice", "first");
      response.headers.emplace("x-twice", "second");
      response.set_content("{}", "application/json");
    });
    add_test_routes(service.routes());
    service.start();
  }
  // Routes that any service of these tests has, plain or secure.
  static void add_test_routes(httplib::Server& routes) {
    routes.Get("/redirect", [](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect(request.get_param_value("to"));
    });
    // /size/<bytes>/chunked or /size/<bytes>/length: a body of that size, made as it is sent.
    routes.Get(R"(/size/(\d+)/(chunked|length))", [](const httplib::Request& request, httplib::Response& response) {
      testing::respond_with_size(response, std::stoull(request.matches[1]), request.matches[2] == "chunked");
    });
  }
  HttpRequest request(ProxyChoice choice, std::string proxy = "") {
    HttpRequest r;
    r.url = service.base() + "/json";
    r.time_limit = 10s;
    r.proxy_choice = choice;
    r.proxy = std::move(proxy);
    r.extra_ca_file = ca_file();
    return r;
  }
  std::string user_agent;
};

TEST_F(HttpGet, HeadersMatchWithoutCaseAndTheFirstValueCounts) {
  const auto response = http_get(request(ProxyChoice::none));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->header("x-TWICE"), "first");
  EXPECT_EQ(response->header("missing"), std::nullopt);
  EXPECT_EQ(response->body, "{}");
  EXPECT_EQ(user_agent, "(none)") << "no user agent unless one is given";
}

TEST_F(HttpGet, NoProxyAndAGivenProxyIgnoreTheEnvironment) {
  testing::ForwardProxy environment_proxy;
  testing::ForwardProxy given_proxy;
  for (const char* name : {"ALL_PROXY", "HTTPS_PROXY", "https_proxy"}) {
    environment.set(name, environment_proxy.address());
  }
  environment.set("NO_PROXY", "127.0.0.1,localhost");

  auto response = http_get(request(ProxyChoice::none));
  ASSERT_TRUE(response) << response.error();
  response = http_get(request(ProxyChoice::given, given_proxy.address()));
  ASSERT_TRUE(response) << response.error();

  EXPECT_TRUE(environment_proxy.requests().empty());
  EXPECT_EQ(given_proxy.requests(),
            std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(service.port()) + " HTTP/1.1"})
      << "NO_PROXY must not route around a given proxy";
}

TEST_F(HttpGet, ARefusedProxyIsAFailure) {
  std::string address;
  {
    testing::ForwardProxy gone;
    address = gone.address();
  }
  EXPECT_FALSE(http_get(request(ProxyChoice::given, address)));
}

// A chunked answer "{}" whose head and trailers hold `header_bytes` bytes in all (the end
// of the trailers aside), in lines of at most 1000 bytes: the trailers when `in_trailers`,
// else the head.
std::function<std::string()> answer_with_header_bytes(std::size_t header_bytes, bool in_trailers) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string fixed = "Transfer-Encoding: chunked\r\nConnection: close\r\n";
  std::size_t padding = header_bytes - status.size() - fixed.size() - 2;  // 2: the head's end
  std::string lines;
  while (padding > 0) {
    // A line is "X-Pad: " and at least one letter and "\r\n"; the last takes what is left.
    std::size_t size = std::min<std::size_t>(padding, 1000);
    if (padding - size > 0 && padding - size < 10) size -= 10;
    lines += "X-Pad: " + std::string(size - 9, 'a') + "\r\n";
    padding -= size;
  }
  std::string whole = in_trailers ? status + fixed + "\r\n2\r\n{}\r\n0\r\n" + lines + "\r\n"
                                   : status + fixed + lines + "\r\n2\r\n{}\r\n0\r\n\r\n";
  return [whole, sent = false]() mutable { return std::exchange(sent, true) ? std::string() : whole; };
}

// The trailers of a chunked body come after it and are no headers of the answer.
TEST_F(HttpGet, TrailersAreNotHeaders) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Early: 1\r\nConnection: close\r\n\r\n"
      "2\r\n{}\r\n0\r\nX-Late: 2\r\nX-Early: 3\r\n\r\n";
  testing::RawPeer peer([answer, sent = false]() mutable { return std::exchange(sent, true) ? std::string() : answer; });
  HttpRequest plain = request(ProxyChoice::none);
  plain.url = peer.url();
  const auto response = http_get(plain);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "{}");
  EXPECT_EQ(response->header("X-Early"), "1");
  EXPECT_EQ(response->header("X-Late"), std::nullopt);
  EXPECT_EQ(response->headers.size(), 3u);
}

// The head and the trailers together hold at most 64 KiB, as a body holds at most its limit.
TEST_F(HttpGet, HeadAndTrailersOver64KibFail) {
  struct Case {
    std::size_t header_bytes;
    bool in_trailers;
    bool read;
  };
  const Case cases[] = {
      {65534, true, true},  // with the 2 bytes that end the trailers: exactly 64 KiB
      {65537, true, false},
      {65536, false, true},
      {65537, false, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.header_bytes) + (c.in_trailers ? " bytes with trailers" : " bytes of head");
    testing::RawPeer peer(answer_with_header_bytes(c.header_bytes, c.in_trailers));
    HttpRequest plain = request(ProxyChoice::none);
    plain.url = peer.url();
    const auto response = http_get(plain);
    if (c.read) {
      ASSERT_TRUE(response) << name << ": " << response.error();
      EXPECT_EQ(response->body, "{}") << name;
    } else {
      EXPECT_FALSE(response) << name;
    }
  }
}

// Trailer lines without end cost no more than the limit: the reading stops there.
TEST_F(HttpGet, EndlessTrailersLeavePeakMemoryWhereItWas) {
  const std::size_t before = testing::peak_resident_bytes();
  ASSERT_GT(before, 0u);
  testing::RawPeer peer(testing::endless_trailers());
  HttpRequest plain = request(ProxyChoice::none);
  plain.url = peer.url();
  EXPECT_FALSE(http_get(plain));
  EXPECT_LT(testing::peak_resident_bytes(), before + 32 * testing::kMiB);
}

// Plain HTTP goes to a given proxy in absolute form; the proxy used by the tests and the
// stand-in core must never reach past loopback.
TEST_F(HttpGet, PlainRequestsThroughAGivenProxyAndNothingBeyondLoopback) {
  httplib::Server plain;
  plain.Get("/plain", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("plain", "text/plain");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  testing::ForwardProxy proxy;

  HttpRequest through = request(ProxyChoice::given, proxy.address());
  through.url = "http://127.0.0.1:" + std::to_string(port) + "/plain";
  const auto response = http_get(through);
  plain.stop();
  serving.join();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "plain");

  through.url = "https://192.0.2.1/json";  // a documentation address; refused, never dialled
  EXPECT_FALSE(http_get(through));
  through.url = "http://192.0.2.1/json";
  const auto refused = http_get(through);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(proxy.requests(), (std::vector<std::string>{
                                  "GET http://127.0.0.1:" + std::to_string(port) + "/plain HTTP/1.1",
                                  "CONNECT 192.0.2.1:443 HTTP/1.1", "GET http://192.0.2.1/json HTTP/1.1"}));
}

// The subscription's path carries the access token and its answer picks the server; one hop
// to plain HTTP would hand both to anyone on the way.
TEST_F(HttpGet, ARedirectThatLeavesHttpsFails) {
  std::atomic<int> plain_json{0};
  testing::TestService plain(0, testing::Protocol::plain_http);
  plain.routes().Get("/json", [&](const httplib::Request&, httplib::Response& response) {
    ++plain_json;
    response.set_content("{\"plain\":1}", "application/json");
  });
  add_test_routes(plain.routes());
  plain.start();
  const std::string plain_port = std::to_string(plain.port());

  struct Case {
    std::string from;  // the origin that answers with the redirect
    std::string to;
    bool followed;
  };
  const Case cases[] = {
      {service.base(), plain.base() + "/json", false},
      {service.base(), "HTTP://127.0.0.1:" + plain_port + "/json", false},
      {service.base(), "ftp://127.0.0.1:" + plain_port + "/json", false},
      {plain.base(), plain.base() + "/json", false},  // a plain start does not make plain hops safe
      {plain.base(), "/json", false},
      {service.base(), service.base() + "/json", true},
      {service.base(), "/json", true},
      {plain.base(), service.base() + "/json", true},
  };
  for (const Case& c : cases) {
    HttpRequest hop = request(ProxyChoice::none);
    hop.url = c.from + "/redirect?to=" + c.to;
    const auto response = http_get(hop);
    if (c.followed) {
      ASSERT_TRUE(response) << c.from << " -> " << c.to << ": " << response.error();
      EXPECT_EQ(response->body, "{}") << c.from << " -> " << c.to;
    } else {
      EXPECT_FALSE(response) << c.from << " -> " << c.to << " was followed";
    }
  }
  EXPECT_EQ(plain_json, 0) << "nothing may reach the plain target";
  plain.stop();
}

// A body of exactly the limit is read; one byte more fails, however its length is told.
TEST_F(HttpGet, ABodyLongerThanItsLimitFails) {
  testing::expect_body_limits([&](const std::string& path) {
    HttpRequest sized = request(ProxyChoice::none);
    sized.url = service.base() + path;
    return sized;
  });
}

// The reading stops at the limit, so a huge answer costs no more than the limit.
TEST_F(HttpGet, A200MbAnswerLeavesPeakMemoryWhereItWas) {
  const std::size_t before = testing::peak_resident_bytes();
  ASSERT_GT(before, 0u);
  HttpRequest huge = request(ProxyChoice::none);
  huge.url = service.base() + "/size/" + std::to_string(200 * testing::kMiB) + "/chunked";
  huge.body_limit = 1 << 20;
  EXPECT_FALSE(http_get(huge));
  EXPECT_LT(testing::peak_resident_bytes(), before + 64 * testing::kMiB);
  const auto next = http_get(request(ProxyChoice::none));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, "{}");
}

}  // namespace
}  // namespace twvpn_desktop::platform
