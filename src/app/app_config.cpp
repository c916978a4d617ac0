/*
 * Assembles the program's fixed configuration record from constants and answers two questions the
 * shell asks about pages at run time: whether a page may call a shell operation, and what
 * Content-Security-Policy header a page gets. build_app_context fills the record, and its
 * permissions and window label point at namespace constants. page_policy starts from the record's
 * fixed policy text, then adds the IPC origins and the script hashes packed with the assets.
 */
#include "app/app_config.h"

#include <algorithm>
#include <array>

namespace twvpn_desktop {
namespace {

// This must stay a valid "MAJOR.MINOR.PATCH" string: build_app_context calls value() on its parse,
// which throws std::bad_optional_access otherwise.
constexpr std::string_view kVersion = "0.1.0";

// The program's own origin may load scripts and style sheets; inline style attributes and
// data: images are allowed; connections go only to the shell's IPC.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ";

// One constant serves as both the window's label and the only label PagePermissions grants to, so
// the two cannot drift apart.
constexpr std::string_view kMainWindow = "main";

// Everything else the shell offers (close, show, position, size, the link opener, ...) is
// refused: the page opens links only through the program's own open_page command.
constexpr std::array<std::string_view, 10> kAllowedOperations = {
    "window|hide",    "window|minimize", "window|start_dragging",
    "app|name",       "app|version",     "app|identifier",
    "event|listen",   "event|unlisten",  "event|emit",
    "event|emit_to",
};

// Standard and URL-safe Base64 letters plus padding. Any other character, such as a quote or a
// semicolon, could end the quoted source and change the header.
constexpr bool is_nonce_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
}

}  // namespace

// Exactly three dot-separated decimal parts. For example, "1.20.3" gives {1, 20, 3}, while "1.2"
// fails on the missing second dot and "1.2.3-rc" fails because parsing stops at '-' before the end
// of the text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::array<int, 3> parts{};
  std::size_t position = 0;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) {
      if (position >= text.size() || text[position] != '.') return std::nullopt;
      ++position;
    }
    const std::size_t start = position;
    long value = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      value = value * 10 + (text[position] - '0');
      // Checking after each digit caps a part before it can overflow long or the later int cast. A
      // longer run of digits yields nothing rather than a wrapped number.
      if (value > 1'000'000'000) return std::nullopt;
      ++position;
    }
    const std::size_t digits = position - start;
    // An empty part ("1..3") or a zero followed by more digits ("01") is refused, while a lone "0"
    // passes.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return std::nullopt;
    parts[index] = static_cast<int>(value);
  }
  if (position != text.size()) return std::nullopt;
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

// All three conditions must hold: the page came from the program's own assets, it belongs to the
// window labelled kMainWindow, and the operation matches a listed name exactly, case included.
bool PagePermissions::allows(std::string_view operation, std::string_view label,
                             bool local_page) const {
  return local_page && label == window_label &&
         std::find(allowed.begin(), allowed.end(), operation) != allowed.end();
}

AppContext build_app_context(const EmbeddedAssets& assets) {
  AppContext context{
      .identity =
          {
              .product_name = "TARNWICKEL VPN",
              .version = kVersion,
              .parsed_version = parse_semantic_version(kVersion).value(),
              .identifier = "com.tarnwickel.vpn",
              .package_name = "twvpn-desktop",
              .package_description = "TARNWICKEL VPN for Windows",
              .package_authors = "",
          },
      .window =
          {
              .label = kMainWindow,
              .page = "/index.html",
              .title = "TARNWICKEL VPN",
              .width = 400,
              .height = 660,
              .centered = true,
              .resizable = false,
              .maximizable = false,
              .minimizable = true,
              .closable = true,
              .decorations = false,
              .shadow = true,
              .visible = true,
              .focus = true,
              .focusable = true,
              .transparent = false,
              .fullscreen = false,
              .maximized = false,
              .always_on_top = false,
              .always_on_bottom = false,
              .visible_on_all_workspaces = false,
              .skip_taskbar = false,
              .content_protected = false,
              .secure_origin = false,
              .page_takes_file_drops = false,
              .browser_accelerator_keys = true,
              .zoom_hotkeys = false,
              .browser_extensions = false,
              .incognito = false,
              .scripting_disabled = false,
              .background = {7, 11, 31, 255},
          },
      .policy = kPolicy,
      .permissions = {.allowed = kAllowedOperations, .window_label = kMainWindow},
      .assets = &assets,
      .window_icon = window_icon_images(),
  };
  return context;
}

AppContext context_thread_main(const EmbeddedAssets& assets) { return build_app_context(assets); }

std::string page_policy(const AppContext& context, std::string_view page_key,
                        std::span<const std::string_view> ipc_origins,
                        std::string_view script_nonce) {
  std::string policy(context.policy);
  // With no origins, the directive becomes "connect-src 'none'". Two origins A and B give
  // "connect-src A B".
  if (ipc_origins.empty()) policy += "'none'";
  for (std::size_t index = 0; index < ipc_origins.size(); ++index) {
    if (index > 0) policy += ' ';
    policy += ipc_origins[index];
  }
  // 'self' comes first, then each global script hash, then the inline hashes of page_key. A page
  // key with no entry adds no inline hashes.
  policy += "; script-src 'self'";
  const auto add_all = [&policy](std::span<const std::string_view> sources) {
    for (const std::string_view source : sources) {
      policy += ' ';
      policy += source;
    }
  };
  add_all(context.assets->global_script_hashes);
  add_all(context.assets->inline_script_hashes(page_key));
  // An empty nonce, or one containing any character outside the alphabet, is dropped without
  // notice. For example, "abc=" appends " 'nonce-abc='".
  if (!script_nonce.empty() &&
      std::all_of(script_nonce.begin(), script_nonce.end(), is_nonce_character)) {
    policy += " 'nonce-";
    policy += script_nonce;
    policy += '\'';
  }
  return policy;
}

}  // namespace twvpn_desktop
