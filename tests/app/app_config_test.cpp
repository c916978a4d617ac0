/*
 * Checks the application context built from the embedded assets. It covers the identity and main
 * window values, strict parsing of plain three-part versions, and which shell operations the page
 * permissions grant to which window and origin. It also covers how page_policy assembles a
 * content-security policy from a fixed prefix, the IPC origins, the global and per-page script
 * hashes and an optional nonce. Each test builds its own context, from the program's embedded
 * assets or, in the last test, from a small hand-made asset table, so the tests share no state and
 * can run in any order.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace twvpn_desktop {
namespace {

// The text every page's policy starts with; it stops right after "connect-src " so the tests can
// append the expected origin list (or 'none') and the script-src directive.
constexpr std::string_view kFixedPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ";

TEST(AppConfig, IdentityAndWindowHoldTheProgramsValues) {
  const AppContext context = context_thread_main(embedded_assets());

  EXPECT_EQ(context.identity.product_name, "TARNWICKEL VPN");
  EXPECT_EQ(context.identity.version, "0.1.0");
  EXPECT_EQ(context.identity.parsed_version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(context.identity.identifier, "com.tarnwickel.vpn");
  EXPECT_EQ(context.identity.package_name, "twvpn-desktop");
  EXPECT_EQ(context.identity.package_description, "TARNWICKEL VPN for Windows");
  EXPECT_EQ(context.identity.package_authors, "");

  const WindowEntry& window = context.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "/index.html");
  EXPECT_EQ(window.title, "TARNWICKEL VPN");
  EXPECT_EQ(window.width, 400);
  EXPECT_EQ(window.height, 660);
  EXPECT_EQ(window.background, (Rgba{7, 11, 31, 255}));
  struct Flag {
    std::string_view name;
    bool value;
    bool expected;
  };
  const Flag flags[] = {
      {"centered", window.centered, true},
      {"resizable", window.resizable, false},
      {"maximizable", window.maximizable, false},
      {"minimizable", window.minimizable, true},
      {"closable", window.closable, true},
      {"decorations", window.decorations, false},
      {"shadow", window.shadow, true},
      {"visible", window.visible, true},
      {"focus", window.focus, true},
      {"focusable", window.focusable, true},
      {"transparent", window.transparent, false},
      {"fullscreen", window.fullscreen, false},
      {"maximized", window.maximized, false},
      {"always_on_top", window.always_on_top, false},
      {"always_on_bottom", window.always_on_bottom, false},
      {"visible_on_all_workspaces", window.visible_on_all_workspaces, false},
      {"skip_taskbar", window.skip_taskbar, false},
      {"content_protected", window.content_protected, false},
      {"secure_origin", window.secure_origin, false},
      {"page_takes_file_drops", window.page_takes_file_drops, false},
      {"browser_accelerator_keys", window.browser_accelerator_keys, true},
      {"zoom_hotkeys", window.zoom_hotkeys, false},
      {"browser_extensions", window.browser_extensions, false},
      {"incognito", window.incognito, false},
      {"scripting_disabled", window.scripting_disabled, false},
  };
  // Each flag is checked on its own and tagged with its name, so a failure reports which field
  // changed rather than only that some bool differed.
  for (const Flag& flag : flags) EXPECT_EQ(flag.value, flag.expected) << flag.name;

  EXPECT_EQ(context.policy, kFixedPolicy);
  // Compares addresses: the context refers to the embedded asset table itself, the one later used
  // to find the window page.
  EXPECT_EQ(context.assets, &embedded_assets());
  // The window page must be one of the packed files, or the window would open empty.
  EXPECT_NE(find_asset(*context.assets, window.page), nullptr);
  // The context holds one icon entry per packed icon image, and there must be at least one.
  EXPECT_EQ(context.window_icon.size(), window_icon_images().size());
  EXPECT_FALSE(context.window_icon.empty());
}

TEST(AppConfig, ParsesOnlyPlainSemanticVersions) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> version;
  };
  // Only exactly three dot-separated decimal parts parse: a missing or extra part, a leading zero,
  // a suffix, an empty part, leading whitespace, empty text and an over-long part all give
  // nullopt.
  const Case cases[] = {
      {"0.1.0", SemanticVersion{0, 1, 0}},
      {"10.20.300", SemanticVersion{10, 20, 300}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"1..3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
      {"99999999999.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semantic_version(c.text), c.version) << c.text;
}

TEST(AppConfig, ThePageMayHideMinimiseAndDragItsWindowButNotCloseShowOrMoveIt) {
  const PagePermissions permissions = build_app_context(embedded_assets()).permissions;
  struct Case {
    std::string_view operation;
    bool allowed;
  };
  // Operations match as exact "prefix|command" strings: a different case, a trailing space, an
  // empty command or a bare command name is refused.
  const Case cases[] = {
      {"window|hide", true},
      {"window|minimize", true},
      {"window|start_dragging", true},
      {"app|name", true},
      {"app|version", true},
      {"app|identifier", true},
      {"event|listen", true},
      {"event|unlisten", true},
      {"event|emit", true},
      {"event|emit_to", true},
      {"window|close", false},
      {"window|destroy", false},
      {"window|show", false},
      {"window|set_position", false},
      {"window|set_size", false},
      {"window|maximize", false},
      {"window|set_always_on_top", false},
      {"opener|open", false},
      {"opener|open_url", false},
      {"shell|open", false},
      {"", false},
      {"window|", false},
      {"WINDOW|HIDE", false},
      {"window|hide ", false},
      // The program's own commands are not shell operations.
      {"connect", false},
  };
  for (const Case& c : cases) {
    // allows takes the operation, the window label and whether the page is the program's own. The
    // label "main" with an own page gets the allowed set; labels differing by case, suffix or
    // emptiness, and any page that is not the program's own, get nothing.
    EXPECT_EQ(permissions.allows(c.operation, "main", true), c.allowed) << c.operation;
    // Another window, or a page that is not the program's own, gets nothing at all.
    EXPECT_FALSE(permissions.allows(c.operation, "main", false)) << c.operation;
    EXPECT_FALSE(permissions.allows(c.operation, "other", true)) << c.operation;
    EXPECT_FALSE(permissions.allows(c.operation, "Main", true)) << c.operation;
    EXPECT_FALSE(permissions.allows(c.operation, "main2", true)) << c.operation;
    EXPECT_FALSE(permissions.allows(c.operation, "", true)) << c.operation;
  }
}

TEST(PagePolicy, AddsTheIpcOriginsAndTheScriptHashToTheFixedText) {
  const AppContext context = build_app_context(embedded_assets());
  // The expected strings below assume exactly one global hash.
  ASSERT_EQ(context.assets->global_script_hashes.size(), 1u);
  const std::string hash(context.assets->global_script_hashes[0]);
  const std::array<std::string_view, 2> origins = {"ipc:", "http://ipc.localhost"};

  // Two origins are joined by one space after connect-src. script-src then lists 'self' and the
  // global hash, and a well-formed nonce is appended as a 'nonce-...' source.
  EXPECT_EQ(page_policy(context, "/index.html", origins),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost; script-src 'self' " +
                hash);
  EXPECT_EQ(page_policy(context, "/index.html", origins, "bm9uY2UtMTIz+/_-=="),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost; script-src 'self' " +
                hash + " 'nonce-bm9uY2UtMTIz+/_-=='");
  // A nonce that could end the source expression or the directive is left out.
  for (const std::string_view nonce : {"a' 'unsafe-inline", "a; script-src *", "a b", "n\xc3\xa9"}) {
    // Each refused nonce holds a quote, semicolon, space or non-ASCII byte. The policy must equal
    // the one without a nonce, so such a nonce is dropped rather than failing the call.
    EXPECT_EQ(page_policy(context, "/index.html", origins, nonce),
              page_policy(context, "/index.html", origins))
        << nonce;
  }
  // No IPC origin at all still closes the page's connections.
  EXPECT_EQ(page_policy(context, "/index.html", {}),
            std::string(kFixedPolicy) + "'none'; script-src 'self' " + hash);
}

TEST(PagePolicy, AddsOnlyThePagesOwnInlineScriptHashes) {
  static constexpr std::string_view kGlobal[] = {"'sha256-global'"};
  static constexpr std::string_view kFirst[] = {"'sha256-one'", "'sha256-two'"};
  static constexpr PageScriptHashes kPages[] = {{"/first.html", kFirst}, {"/second.html", {}}};
  // A table with no files, one global hash and two pages, the second listed with no hashes of its
  // own.
  const EmbeddedAssets assets{{}, kGlobal, kPages};
  const AppContext context = build_app_context(assets);
  const std::array<std::string_view, 1> origins = {"ipc:"};

  // Global hashes come first, then the page's own in table order.
  EXPECT_EQ(page_policy(context, "/first.html", origins),
            std::string(kFixedPolicy) +
                "ipc:; script-src 'self' 'sha256-global' 'sha256-one' 'sha256-two'");
  EXPECT_EQ(page_policy(context, "/second.html", origins),
            std::string(kFixedPolicy) + "ipc:; script-src 'self' 'sha256-global'");
  // A page missing from the table, like one listed with none, gets only the global hash, so an
  // unknown path is not an error.
  EXPECT_EQ(page_policy(context, "/third.html", origins),
            std::string(kFixedPolicy) + "ipc:; script-src 'self' 'sha256-global'");
}

}  // namespace
}  // namespace twvpn_desktop
