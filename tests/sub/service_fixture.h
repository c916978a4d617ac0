// What the network tests of this folder share: a loopback HTTPS service on a free port
// whose CA the client is told to trust, and no proxy variables from the environment
// unless a test sets them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "support/test_service.h"

namespace twvpn_desktop::testing {

// Sets or clears environment variables and puts them back when destroyed.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline const char* const kProxyVariables[] = {"ALL_PROXY",   "all_proxy",   "HTTP_PROXY", "http_proxy",
                                              "HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy"};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    for (const char* name : kProxyVariables) environment.set(name, std::nullopt);
  }
  std::string ca_file() const { return TestService::ca_file().string(); }

  TempDir folder;
  ScopedEnvironment environment;
  TestService service;
};

// A TCP socket bound to a free port on 127.0.0.1 (fd -1 when that fails); the caller
// closes it.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};

inline LoopbackSocket bind_loopback_socket() {
  LoopbackSocket bound{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bound.fd < 0 || ::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  bound.port = ntohs(address.sin_port);
  return bound;
}

}  // namespace twvpn_desktop::testing
