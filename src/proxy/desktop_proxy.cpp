// The system proxy on Linux: the desktop's own settings, GNOME's and KDE's, wherever each
// exists. The copy of the user's values travels in a `Saved` as its `server` text: a JSON
// object with one member per store copied ("gnome", "kde"), each holding the keys we change
// that the user had set, in the store's own text form; a key missing from it had no value
// of the user's own and goes back to its default (or out of kioslaverc). `enable` is 0 and
// `bypass` empty. A store that already pointed at us when read is never copied.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "platform/desktop_proxy.h"
#include "proxy/proxy.h"

namespace twvpn_desktop {
namespace {

using platform::DesktopProxyStore;
using platform::DesktopProxyValues;
using platform::SysResult;
using platform::SysStatus;

constexpr long kBadCopy = 22;  // EINVAL: the text is no copy of ours

// The keys we change, in the order they are applied: the addresses before the mode that
// turns them on, and when putting back, the mode first, so no reader ever sees the
// user's addresses under our mode or ours under the user's.
const std::vector<std::string> kGnomeApplyOrder = {
    "http.host", "http.port", "https.host", "https.port", "socks.host", "socks.port", "mode", "ignore-hosts"};
const std::vector<std::string> kGnomeRestoreOrder = {
    "mode", "ignore-hosts", "http.host", "http.port", "https.host", "https.port", "socks.host", "socks.port"};
// Without ReversedException false, NoProxyFor would name the only hosts that use the proxy.
const std::vector<std::string> kKdeKeys = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy",
                                           "NoProxyFor", "ReversedException"};

const char* store_name(DesktopProxyStore store) {
  return store == DesktopProxyStore::gnome ? "gnome" : "kde";
}

std::optional<DesktopProxyStore> store_named(const std::string& name) {
  if (name == "gnome") return DesktopProxyStore::gnome;
  if (name == "kde") return DesktopProxyStore::kde;
  return std::nullopt;
}

const std::vector<std::string>& apply_keys(DesktopProxyStore store) {
  return store == DesktopProxyStore::gnome ? kGnomeApplyOrder : kKdeKeys;
}
const std::vector<std::string>& restore_keys(DesktopProxyStore store) {
  return store == DesktopProxyStore::gnome ? kGnomeRestoreOrder : kKdeKeys;
}

// The bypass list in the desktops' own form: a trailing wildcard becomes a network
// ("172.16.*" is "172.16.0.0/16"), since neither GNOME nor KDE matches address
// wildcards. "<local>" (names without a dot) has no counterpart in either and is left
// out: a wildcard that stood in for it would match every name.
std::vector<std::string> desktop_bypass_hosts() {
  std::vector<std::string> hosts;
  std::string_view rest = kProxyBypassList;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string entry(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (entry == "<local>") continue;
    if (entry.ends_with(".*")) {
      entry.resize(entry.size() - 2);
      int octets = 1;
      for (char c : entry) octets += c == '.';
      const int prefix = 8 * octets;
      for (; octets < 4; ++octets) entry += ".0";
      entry += "/" + std::to_string(prefix);
    }
    hosts.push_back(entry);
  }
  return hosts;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

DesktopProxyValues own_values(DesktopProxyStore store) {
  const std::string host = "127.0.0.1";
  const std::string port = std::to_string(kLocalProxyPort);
  const std::vector<std::string> bypass = desktop_bypass_hosts();
  if (store == DesktopProxyStore::gnome) {
    std::string hosts;
    for (const std::string& entry : bypass) hosts += (hosts.empty() ? "" : ", ") + quoted(entry);
    return {{"mode", quoted("manual")},
            {"ignore-hosts", "[" + hosts + "]"},
            {"http.host", quoted(host)}, {"http.port", port},
            {"https.host", quoted(host)}, {"https.port", port},
            {"socks.host", quoted(host)}, {"socks.port", port}};
  }
  std::string no_proxy_for;
  for (const std::string& entry : bypass) no_proxy_for += (no_proxy_for.empty() ? "" : ",") + entry;
  return {{"ProxyType", "1"},
          {"httpProxy", "http://" + host + " " + port},
          {"httpsProxy", "http://" + host + " " + port},
          {"socksProxy", "socks://" + host + " " + port},
          {"NoProxyFor", no_proxy_for},
          {"ReversedException", "false"}};
}

// The keys of a store that are written together and recognised as ours on their own. The
// first part turns the proxy on; GNOME's others are one address each, which a connect or a
// stop cut short by a kill can leave ours while the mode is the user's.
std::vector<std::vector<std::string>> parts(DesktopProxyStore store) {
  if (store == DesktopProxyStore::kde) return {kKdeKeys};
  return {{"mode", "ignore-hosts"}, {"http.host", "http.port"}, {"https.host", "https.port"},
          {"socks.host", "socks.port"}};
}

// Our mark. The first part, as on Windows: the proxy on and its (HTTP) address ours,
// nothing else compared; an address part: host and port ours.
bool part_is_ours(DesktopProxyStore store, std::size_t part, const DesktopProxyValues& in_force) {
  const DesktopProxyValues ours = own_values(store);
  const auto same = [&](const std::string& key) {
    const auto found = in_force.find(key);
    return found != in_force.end() && found->second == ours.at(key);
  };
  if (store == DesktopProxyStore::kde) return same("ProxyType") && same("httpProxy");
  if (part == 0) return same("mode") && same("http.host") && same("http.port");
  const std::vector<std::string> keys = parts(store)[part];
  return same(keys[0]) && same(keys[1]);
}

// The keys of the parts that are ours, in the order of `order`.
std::vector<std::string> keys_of_our_parts(DesktopProxyStore store, const DesktopProxyValues& in_force,
                                           const std::vector<std::string>& order) {
  std::vector<std::string> keys;
  const auto all = parts(store);
  for (const std::string& key : order) {
    for (std::size_t part = 0; part < all.size(); ++part) {
      const auto& members = all[part];
      if (std::find(members.begin(), members.end(), key) != members.end() && part_is_ours(store, part, in_force)) {
        keys.push_back(key);
      }
    }
  }
  return keys;
}

// The stores of a copy with the user's values; nothing when the text is not one.
std::optional<std::vector<std::pair<DesktopProxyStore, DesktopProxyValues>>> parse_copy(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  std::vector<std::pair<DesktopProxyStore, DesktopProxyValues>> stores;
  for (const auto& [name, values] : json.items()) {
    const auto store = store_named(name);
    if (!store || !values.is_object()) return std::nullopt;
    DesktopProxyValues copied;
    for (const auto& [key, value] : values.items()) {
      if (!value.is_string()) return std::nullopt;
      copied[key] = value.get<std::string>();
    }
    stores.emplace_back(*store, std::move(copied));
  }
  return stores;
}

SysStatus apply_own_setting() {
  const auto stores = platform::find_desktop_proxy_stores();
  if (stores.empty()) {
    std::fprintf(stderr, "No desktop proxy settings were found (neither GNOME's nor KDE's): point "
                         "browsers at the proxy %s by hand.\n", local_proxy_address().c_str());
    return platform::Done{};
  }
  for (const DesktopProxyStore store : stores) {
    const auto written = platform::write_desktop_proxy(store, apply_keys(store), own_values(store));
    if (!written.ok()) return written;
  }
  return platform::Done{};
}

}  // namespace

SysResult<Saved> read_proxy() {
  nlohmann::json copy = nlohmann::json::object();
  bool ours_found = false;
  for (const DesktopProxyStore store : platform::find_desktop_proxy_stores()) {
    const auto read = platform::read_desktop_proxy(store, apply_keys(store));
    if (!read.ok()) return SysResult<Saved>::failure(read.error());
    const DesktopProxyValues& in_force = read.value().in_force;
    if (part_is_ours(store, 0, in_force)) {
      ours_found = true;
      continue;
    }
    // An address left ours by a kill is never copied as the user's: it goes back to its
    // default.
    DesktopProxyValues users = read.value().own;
    for (const std::string& key : keys_of_our_parts(store, in_force, apply_keys(store))) users.erase(key);
    copy[store_name(store)] = users;
  }
  // Nothing of the user's to keep: every store holds ours, as a crash may leave it.
  if (ours_found && copy.empty()) return own_proxy_setting();
  // Replacing bytes that are not UTF-8 instead of throwing; neither desktop writes such.
  return Saved{0, copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ""};
}

SysStatus write_proxy(const Saved& saved) {
  if (saved == own_proxy_setting()) return apply_own_setting();
  const auto copy = parse_copy(saved.server);
  if (!copy) return SysStatus::failure(kBadCopy);
  for (const auto& [store, values] : *copy) {
    const auto written = platform::write_desktop_proxy(store, restore_keys(store), values);
    if (!written.ok()) return written;
  }
  return platform::Done{};
}

SysStatus restore_proxy(const Saved& saved) {
  const auto copy = parse_copy(saved.server);
  if (!copy) return SysStatus::failure(kBadCopy);
  // Each store on its own: the user may have changed one of them and not the other. Of a
  // store whose proxy is no longer ours, only the addresses still ours go back.
  SysStatus result = platform::Done{};
  for (const auto& [store, values] : *copy) {
    const auto read = platform::read_desktop_proxy(store, restore_keys(store));
    SysStatus outcome = read.ok() ? SysStatus(platform::Done{}) : SysStatus::failure(read.error());
    if (read.ok()) {
      const auto keys = part_is_ours(store, 0, read.value().in_force)
                            ? restore_keys(store)
                            : keys_of_our_parts(store, read.value().in_force, restore_keys(store));
      if (!keys.empty()) outcome = platform::write_desktop_proxy(store, keys, values);
    }
    if (!outcome.ok() && result.ok()) result = outcome;
  }
  return result;
}

}  // namespace twvpn_desktop
