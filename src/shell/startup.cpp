#include "shell/startup.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/assets.h"
#include "app/settings.h"
#include "app/view.h"
#include "core/connect.h"
#include "core/stop.h"
#include "core/watchdog.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/process_start.h"
#include "platform/thread.h"
#include "proxy/proxy.h"

namespace twvpn_desktop {
namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;
constexpr std::string_view kMainLabel = "main";

// Builds the application context on a thread with a large stack and waits for it.
AppContext build_context_on_big_stack(const EmbeddedAssets& assets) {
  std::optional<AppContext> context;
  std::exception_ptr failure;
  const auto error = platform::run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      context.emplace(context_thread_main(assets));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (error) platform::end_with_fatal_error("unable to create thread with 8MiB stack: " + *error);
  if (!context) platform::end_with_fatal_error("the application context failed during creation");
  return std::move(*context);
}

// A thread the program never joins; failing to create one is fatal.
template <class Body, class... Args>
void start_detached(const char* what, Body body, Args... args) {
  try {
    std::thread(std::move(body), std::move(args)...).detach();
  } catch (const std::system_error& error) {
    platform::end_with_fatal_error(std::string("unable to start the ") + what + " thread: " + error.what());
  }
}

Result<std::shared_ptr<platform::MenuEntry>> as_entry(Result<std::shared_ptr<platform::MenuItem>> item) {
  if (!item) return Failure{item.error()};
  return std::shared_ptr<platform::MenuEntry>(*item);
}

// One program per user: a later start has the running copy show its window and ends here,
// before it reads the settings, repairs the system proxy or starts a core. The claim is
// keyed on the settings folder, so it holds whatever display or session bus a start has.
std::shared_ptr<platform::InstanceLock> claim_the_program(const AppContext& context) {
  const auto roaming = platform::roaming_data_folder();
  // Without the folder set-up ends at once.
  if (!roaming) return nullptr;
  platform::InstanceClaim claim = platform::claim_instance(*roaming / std::string(context.identity.identifier));
  switch (claim.outcome) {
    case platform::InstanceClaim::Outcome::handed_over:
      platform::end_process(0);
    case platform::InstanceClaim::Outcome::unchecked:
      std::fprintf(stderr, "tarnwickel-vpn: warning: another running copy cannot be detected: %s\n",
                   claim.problem.c_str());
      return nullptr;
    case platform::InstanceClaim::Outcome::claimed:
      break;
  }
  return std::move(claim.lock);
}

}  // namespace

TrayMenuTexts tray_menu_texts(std::string_view lang) {
  const std::string_view toggle = toggle_item_text(lang, false);
  if (lang == "en") return {toggle, "Open", "Quit"};
  return {toggle, "Нээх", "Гарах"};
}

void process_entry() {
  // Before anything loads a DLL by name: the program may run elevated.
  if (!platform::restrict_library_search()) platform::end_with_fatal_error("the DLL search path cannot be restricted");
  run_app();
}

void run_app() {
  platform::DesktopBuilder builder;
  builder.link_opener = true;
  builder.state = std::make_shared<AppState>();
  builder.commands = dispatch_command;
  builder.setup = setup_app;

  const AppContext context = build_context_on_big_stack(embedded_assets());
  builder.instance = claim_the_program(context);
  builder.on_show_request = show_main_window;

  auto shell = platform::build_desktop(std::move(builder), context);
  if (!shell) platform::end_with_fatal_error("unable to build the application: " + shell.error());
  platform::end_process((*shell)->run(handle_run_event));
}

platform::Outcome setup_app(const DesktopApp& app) {
  const DesktopApp watchdog_app = app;

  const auto folder = app.shell->app_data_folder();
  if (!folder) return Failure{"the roaming application-data folder cannot be resolved"};
  LoadedSettings loaded = load_settings(*folder);

  // The previous run ended while our own proxy setting was applied.
  if (const auto saved = std::exchange(loaded.settings.proxy_saved, std::nullopt)) {
    restore_proxy(*saved);
  }
  {
    auto state = app.state->lock_state();
    state->settings = std::move(loaded.settings);
    state->settings_path = std::move(loaded.path);
    save_settings(*state);
  }
  const std::string lang = app.state->lock_state()->settings.lang;
  const TrayMenuTexts texts = tray_menu_texts(lang);

  auto toggle = app.shell->create_menu_item("toggle", texts.toggle, true);
  if (!toggle) return Failure{toggle.error()};
  auto open = as_entry(app.shell->create_menu_item("open", texts.open, true));
  if (!open) return Failure{open.error()};
  auto quit = as_entry(app.shell->create_menu_item("quit", texts.quit, true));
  if (!quit) return Failure{quit.error()};
  auto separator = app.shell->create_separator();
  if (!separator) return Failure{separator.error()};
  auto menu = app.shell->create_menu({*toggle, *open, *separator, *quit});
  if (!menu) return Failure{menu.error()};

  *app.state->lock_toggle_item() = *toggle;

  auto icon = app.shell->default_window_icon();
  if (!icon) platform::end_with_fatal_error("icon");
  platform::TrayIconOptions tray;
  tray.id = kMainLabel;
  tray.icon = std::move(*icon);
  tray.tooltip = tray_tooltip(false);
  tray.menu = std::move(*menu);
  tray.menu_on_left_click = false;
  tray.on_menu = on_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  if (auto built = app.shell->build_tray_icon(std::move(tray)); !built) return built;

  start_detached("watchdog", watchdog_loop, watchdog_app.app());
  return platform::success();
}

void handle_run_event(const DesktopApp& app, platform::RunEvent event) {
  if (event != platform::RunEvent::exit) return;
  auto state = app.state->lock_state();
  stop_core_for_exit(*state);
}

void on_menu_event(const DesktopApp& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    stop_core(*app.state->lock_state());
    app.shell->request_exit(0);
  } else if (item_id == "toggle") {
    const bool connected = app.state->lock_state()->connected;
    if (connected) {
      StateView view;
      {
        auto state = app.state->lock_state();
        stop_core(*state);
        view = build_view(*state);
      }
      push_state(app.app(), view);
    } else {
      start_detached("tray connect", toggle_connect_thread, app);
    }
  }
}

void on_tray_icon_event(const DesktopApp& app, const platform::TrayEvent& event) {
  if (event.kind == platform::TrayEventKind::click && event.button == platform::MouseButton::left &&
      event.state == platform::ButtonState::up) {
    show_main_window(app);
  }
}

void toggle_connect_thread(DesktopApp app) {
  try {
    const Result<StateView> result = connect_blocking(app.app());
    if (result) return;
    emit_error(app.app(), result.error());
    show_main_window(app);
  } catch (...) {
    // A broken lock ends this thread only.
  }
}

void show_main_window(const DesktopApp& app) {
  const auto window = app.shell->window(kMainLabel);
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

}  // namespace twvpn_desktop
