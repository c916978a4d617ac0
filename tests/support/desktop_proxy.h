// The user's own desktop proxy values for the engine's tests: GNOME's, set through the
// same facility the program uses, in the test program's private key file.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/desktop_proxy.h"
#include "proxy/proxy.h"

namespace twvpn_desktop::testing {

// GNOME's proxy as a user could have it: on ("manual") or off ("none") with an HTTP proxy
// address; every other key we change left at its default. Returns it as read_proxy reads it.
inline Saved set_user_proxy(bool on, const std::string& host, int port) {
  const std::vector<std::string> keys = {"mode", "ignore-hosts", "http.host", "http.port", "https.host",
                                         "https.port", "socks.host", "socks.port"};
  const platform::DesktopProxyValues values = {
      {"mode", on ? "'manual'" : "'none'"}, {"http.host", "'" + host + "'"}, {"http.port", std::to_string(port)}};
  EXPECT_TRUE(platform::write_desktop_proxy(platform::DesktopProxyStore::gnome, keys, values).ok());
  const auto read = read_proxy();
  EXPECT_TRUE(read.ok());
  return read.ok() ? read.value() : Saved{};
}

}  // namespace twvpn_desktop::testing
