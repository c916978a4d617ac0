// Whether the running test may bind a fixed loopback port. CTest tells each test in
// TWVPN_TEST_LOCKS which port locks it holds ("port_20808,port_18443"); a test binding
// a fixed port without its lock would race with the others now and then, so it is
// refused at once instead. Outside CTest (the variable unset) every port is allowed.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace twvpn_desktop::testing {

// Nothing when the port may be bound, otherwise why not.
inline std::optional<std::string> port_lock_missing(int port) {
  const char* held = std::getenv("TWVPN_TEST_LOCKS");
  if (held == nullptr) return std::nullopt;
  const std::string lock = "port_" + std::to_string(port);
  if (("," + std::string(held) + ",").find("," + lock + ",") != std::string::npos) return std::nullopt;
  return "the test holds no lock " + lock + " (its name must say which fixed port it binds)";
}

}  // namespace twvpn_desktop::testing
