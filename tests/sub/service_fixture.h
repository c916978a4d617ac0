// What the network tests of this folder share: a loopback HTTPS service on a free port
// whose CA the client is told to trust, and no proxy variables from the environment
// unless a test sets them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/raw_peer.h"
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

}  // namespace twvpn_desktop::testing
