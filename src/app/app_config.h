// The application's configuration record: identity, the one window, the page's security
// policy and permissions, the embedded assets. Built once at start-up on the context
// thread, then only read (by the shell on the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/assets.h"

namespace twvpn_desktop {

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with decimal numbers without leading zeros; nothing else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct Rgba {
  std::uint8_t red, green, blue, alpha;
  bool operator==(const Rgba&) const = default;
};

struct Identity {
  std::string_view product_name;
  std::string_view version;
  SemanticVersion parsed_version;
  std::string_view identifier;  // names the per-user data folders
  std::string_view package_name;
  std::string_view package_description;
  std::string_view package_authors;
};

struct WindowEntry {
  std::string_view label;
  std::string_view page;  // an asset key
  std::string_view title;
  int width, height;      // inner size in device-independent pixels (the page's CSS pixels)
  bool centered;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool decorations;       // the native frame and title bar
  bool shadow;
  bool visible;
  bool focus;             // takes the focus at creation
  bool focusable;
  bool transparent;
  bool fullscreen;
  bool maximized;
  bool always_on_top;
  bool always_on_bottom;
  bool visible_on_all_workspaces;
  bool skip_taskbar;
  bool content_protected;  // hidden from screen capture
  bool secure_origin;      // the page's origin uses the encrypted form of the asset scheme
  bool page_takes_file_drops;
  bool browser_accelerator_keys;
  bool zoom_hotkeys;
  bool browser_extensions;
  bool incognito;
  bool scripting_disabled;
  Rgba background;         // shown before the page paints
};

// Shell operations are named "<plugin>|<operation>", e.g. "window|hide"; the program's own
// commands are not shell operations and need no grant.
struct PagePermissions {
  std::span<const std::string_view> allowed;
  std::string_view window_label;  // the only window whose page is granted anything

  // True when `operation` is granted to the page of window `label`; `local_page` says the
  // page was served from the program's own assets.
  bool allows(std::string_view operation, std::string_view label, bool local_page) const;
};

struct AppContext {
  Identity identity;
  WindowEntry window;
  // The policy's fixed text, ending in "connect-src " before the shell's IPC origins.
  std::string_view policy;
  PagePermissions permissions;
  const EmbeddedAssets* assets;
  // The default window icon's images; empty when the build carries none.
  std::span<const IconImage> window_icon;
};

// Assembles the context from constants; reads no file, registry value or environment.
AppContext build_app_context(const EmbeddedAssets& assets);

// The body of the thread "context creation": calls build_app_context, nothing else.
AppContext context_thread_main(const EmbeddedAssets& assets);

// The Content-Security-Policy header of a page: the fixed text, the IPC origins one blank
// apart, then script-src with 'self', the global script hashes, the inline-script hashes of
// `page_key` and, when not empty, the nonce of a script that the shell injects under the
// policy. A nonce outside the Base64 alphabets is left out. No style nonce is ever added:
// a nonce in style-src would switch off 'unsafe-inline', which the page's style attributes
// need and which already admits any style the shell injects.
std::string page_policy(const AppContext& context, std::string_view page_key,
                        std::span<const std::string_view> ipc_origins,
                        std::string_view script_nonce = {});

}  // namespace twvpn_desktop
