// The plain records the program persists and passes around, and the clock they are
// compared against. No locking here: AppState (state.h) guards them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twvpn_desktop {

enum class Mode { tun, proxy };

// "tun" or "proxy", as written in the settings file, the view and the core document.
std::string_view mode_name(Mode mode);

// The server taken from a "vless://" link.
struct Vless {
  std::string uuid;
  std::string host;
  std::uint16_t port = 0;
  std::string flow;
  std::string sni;
  std::string fingerprint;
  std::string public_key;
  std::string short_id;

  bool operator==(const Vless&) const = default;
};

// A copy of the user's system proxy values, kept while our own setting is applied.
struct Saved {
  std::uint32_t enable = 0;
  std::string server;
  std::string bypass;

  bool operator==(const Saved&) const = default;
};

// The persisted record; a default-constructed one is the empty record.
struct Settings {
  std::optional<std::string> token;
  std::optional<Vless> server;
  std::optional<std::int64_t> expires_at;
  Mode mode = Mode::tun;
  std::string lang;
  std::optional<Saved> proxy_saved;

  bool operator==(const Settings&) const = default;
};

// Whole Unix seconds from the system clock; a clock before 1970 reads as 0.
std::int64_t unix_now();

// An expiry at or before `now` has passed; no expiry never passes.
inline bool has_expired(const std::optional<std::int64_t>& expires_at, std::int64_t now) {
  return expires_at && *expires_at <= now;
}

}  // namespace twvpn_desktop
