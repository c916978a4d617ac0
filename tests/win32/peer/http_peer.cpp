// The Linux side of the Windows HTTP tests: the loopback HTTPS test service, a plain HTTP
// server and two forwarding proxies, for a Windows test program run under Wine.
//   twvpn_http_peer -- <command...>
// starts them, runs the command with their addresses in its environment and ends them
// when it has ended, with the command's exit code:
//   TWVPN_PEER_HTTPS      https://localhost:<port>, a CA the client must be told to trust
//   TWVPN_PEER_CA_PEM     that CA
//   TWVPN_PEER_UNTRUSTED  https://localhost:<port>, the same routes under a CA of its own
//   TWVPN_PEER_HTTP       http://127.0.0.1:<port>, plain; also /seen/<proxy>, the request
//                         lines that proxy has seen ("environment" or "given")
//   TWVPN_PEER_ENVIRONMENT_PROXY_PORT, TWVPN_PEER_GIVEN_PROXY_PORT   the proxies' ports on
//                         loopback (127.0.0.1, also named localhost)
//   TWVPN_PEER_ENDLESS_TRAILERS  http://127.0.0.1:<port>/json, for one request: a chunked
//                         "{}" followed by trailer lines without end
// Each service also answers /redirect?to=<target> with a redirect there, and
// /size/<bytes>/chunked or /length with a body of that many bytes made as it is sent.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/forward_proxy.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_service.h"

extern char** environ;

namespace {

using twvpn_desktop::testing::ForwardProxy;
using twvpn_desktop::testing::RawPeer;
using twvpn_desktop::testing::TempDir;
using twvpn_desktop::testing::TestService;
using twvpn_desktop::testing::respond_with_size;
using twvpn_desktop::testing::respond_with_trickle;

void add_routes(httplib::Server& server) {
  server.Get("/json", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Twice", "first");
    response.headers.emplace("x-twice", "second");
    response.set_content("{}", "application/json");
  });
  // What the client sent, one "name: value" per line ("(none)" for a missing header).
  server.Get("/request", [](const httplib::Request& request, httplib::Response& response) {
    std::string seen = "version: " + request.version + "\n";
    for (const char* name : {"User-Agent", "Accept", "Accept-Encoding", "Cookie", "Authorization"}) {
      seen += std::string(name) + ": " + (request.has_header(name) ? request.get_header_value(name) : "(none)") + "\n";
    }
    seen += "target: " + request.target + "\n";
    response.set_content(seen, "text/plain");
  });
  server.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_content("the body of " + std::string(request.matches[1]), "text/plain");
  });
  // /hop/<n> redirects n times (relative targets) before the answer.
  server.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    const int left = std::stoi(request.matches[1]);
    if (left == 0) response.set_content("arrived", "text/plain");
    else response.set_redirect("/hop/" + std::to_string(left - 1));
  });
  server.Get("/relative/a/b", [](const httplib::Request&, httplib::Response& response) {
    response.status = 307;
    response.set_header("Location", "../c?x=1#fragment");
  });
  server.Get("/relative/c", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("c with x=" + request.get_param_value("x"), "text/plain");
  });
  server.Get("/nowhere", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;  // a redirect without a target
    response.set_content("stay", "text/plain");
  });
  server.Get("/redirect", [](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect(request.get_param_value("to"));
  });
  server.Get(R"(/size/(\d+)/(chunked|length))", [](const httplib::Request& request, httplib::Response& response) {
    respond_with_size(response, std::stoull(request.matches[1]), request.matches[2] == "chunked");
  });
  server.Get("/trickle/200", [](const httplib::Request&, httplib::Response& response) { respond_with_trickle(response, 200); });
  server.Get("/trickle/404", [](const httplib::Request&, httplib::Response& response) { respond_with_trickle(response, 404); });
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--") {
    std::fprintf(stderr, "usage: twvpn_http_peer -- <command...>\n");
    return 2;
  }
  TestService secure;
  add_routes(secure.routes());
  secure.start();
  // A service whose CA is made here and trusted by nobody.
  const TempDir folder;
  const auto own = twvpn_desktop::testing::make_test_certificates();
  twvpn_desktop::testing::write_file(folder.path() / "certificate.pem", own.server_cert_pem);
  twvpn_desktop::testing::write_file(folder.path() / "key.pem", own.server_key_pem);
  httplib::SSLServer untrusted((folder.path() / "certificate.pem").c_str(), (folder.path() / "key.pem").c_str());
  add_routes(untrusted);
  const int untrusted_port = untrusted.bind_to_any_port("127.0.0.1");
  std::thread untrusted_thread([&] { untrusted.listen_after_bind(); });
  ForwardProxy environment_proxy;
  ForwardProxy given_proxy;
  const RawPeer endless(twvpn_desktop::testing::endless_trailers());

  httplib::Server plain;
  add_routes(plain);
  plain.Get("/seen/environment", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(join(environment_proxy.requests()), "text/plain");
  });
  plain.Get("/seen/given", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(join(given_proxy.requests()), "text/plain");
  });
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });

  // By name: WinHTTP under Wine matches the certificate's DNS names only, not its IP
  // addresses.
  const auto by_name = [](int port) { return "https://localhost:" + std::to_string(port); };
  ::setenv("TWVPN_PEER_HTTPS", by_name(secure.port()).c_str(), 1);
  ::setenv("TWVPN_PEER_CA_PEM", twvpn_desktop::testing::read_file(TestService::ca_file()).c_str(), 1);
  ::setenv("TWVPN_PEER_UNTRUSTED", by_name(untrusted_port).c_str(), 1);
  ::setenv("TWVPN_PEER_HTTP", ("http://127.0.0.1:" + std::to_string(plain_port)).c_str(), 1);
  ::setenv("TWVPN_PEER_ENVIRONMENT_PROXY_PORT", std::to_string(environment_proxy.port()).c_str(), 1);
  ::setenv("TWVPN_PEER_GIVEN_PROXY_PORT", std::to_string(given_proxy.port()).c_str(), 1);
  ::setenv("TWVPN_PEER_ENDLESS_TRAILERS", endless.url().c_str(), 1);

  pid_t child = 0;
  int status = 0;
  if (::posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror(argv[2]);
    status = 127 << 8;
  } else {
    while (::waitpid(child, &status, 0) < 0) {
    }
  }
  plain.stop();
  plain_thread.join();
  untrusted.stop();
  untrusted_thread.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
