// Every Linux test program keeps the desktop's proxy settings in a private place: GSettings
// in a key file of its own, no session bus and no desktop name of the user's. A program it
// starts (a helper that it kills, say) finds the same key file.
#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

constexpr const char* kShared = "TWVPN_TEST_DESKTOP_HOME";

struct PrivateDesktop {
  PrivateDesktop() {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    std::string home;
    if (const char* shared = std::getenv(kShared)) {
      home = shared;
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "twvpn-desktop-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) return;
      home = owned = pattern;
      ::setenv(kShared, home.c_str(), 1);
    }
    // A bus address that leads nowhere: a test that wants a bus starts its own.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
    // GLib reads XDG_CONFIG_HOME once, at its first use, and keeps it; the tests change
    // the variable for their own files afterwards.
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    g_get_user_config_dir();
    if (kept) ::setenv("XDG_CONFIG_HOME", kept->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  ~PrivateDesktop() {
    std::error_code ignored;
    if (!owned.empty()) std::filesystem::remove_all(owned, ignored);
  }
  std::string owned;
} private_desktop;

}  // namespace
