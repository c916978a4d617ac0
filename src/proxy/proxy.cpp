#include "proxy/proxy.h"

#include "core/config.h"

namespace twvpn_desktop {

const std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

std::string local_proxy_address() { return "127.0.0.1:" + std::to_string(kLocalProxyPort); }

Saved own_proxy_setting() { return Saved{1, local_proxy_address(), std::string(kProxyBypassList)}; }

bool is_own_proxy_setting(const Saved& values) {
  // Exactly our own mark; the bypass text is not compared, the user may have edited it.
  return values.enable == 1 && values.server == local_proxy_address();
}

}  // namespace twvpn_desktop
