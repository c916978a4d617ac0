// What the tests of a service that accepts and never answers share: the service on the
// port built into the test build, and every kind of request that goes to it. A request
// there ends only at its own time limit (8 s for the IP check, 15 s for the service) or
// when the service goes away. The client trusts the CA that the build made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "hanging_requests.h"
#include "support/command_call.h"
#include "support/core_fixture.h"
#include "support/silent_service.h"

namespace twvpn_desktop::testing {

// Its name tells the test runner that its tests bind the built-in service's port.
class SilentBuiltInService : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (std::string_view(build::kTestCaFile).empty()) {
      GTEST_SKIP() << "a production build: its service is not on this machine";
    }
    if (std::string_view(build::kServiceBase) != build::kIpInfoBase) {
      GTEST_SKIP() << "the service and the IP-information service are not one loopback server";
    }
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
  }

  static int service_port() {
    const std::string base = build::kServiceBase;
    return std::stoi(base.substr(base.rfind(':') + 1));
  }

  // Binds the service's port, starts every kind of request and waits until the service
  // holds them all. The deadline only turns a request that never arrives into a failure.
  void hang_requests() {
    service = std::make_unique<SilentService>(service_port());
    hung = start_hanging_requests(app);
    ASSERT_TRUE(wait_until([&] { return service->accepted() == hanging_request_count(); },
                           std::chrono::seconds(60)))
        << service->accepted() << " of " << hanging_request_count() << " requests reached the service";
  }

  // True while every request started by hang_requests still waits: none has come back,
  // and the service holds each one's connection with its client still there.
  bool all_still_hang() {
    for (auto& answer : hung) {
      if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    }
    return service->accepted() == hanging_request_count() && service->closed_by_clients() == 0;
  }

  // The service goes away: every hung call answers, once, as the network's failure.
  void end_requests() {
    service.reset();
    for (auto& answer : hung) EXPECT_EQ(wait(std::move(answer)), (Answer{false, R"("network")"}));
    hung.clear();
  }

  std::unique_ptr<SilentService> service;
  std::vector<std::future<Answer>> hung;
};

}  // namespace twvpn_desktop::testing
