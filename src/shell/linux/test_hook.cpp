// Compiled into test builds only (TWVPN_TEST_HOOKS): lets the whole-program tests read what
// the program shows. When TWVPN_TEST_HOOK_DIR names a folder, every "<name>.request" that
// appears there (JSON) is answered in "<name>.answer", written whole:
//   {"script": "<body of an async function run in the page>"} -> {"ok": true, "value": ...}
//                        run once the page has loaded; while the window has given its view
//                        up, once it has a view and page again
//   {"tray": "<id>"}  -> the tray icon: tooltip, docked or not, geometry, menu items with
//                        their places on the screen while the menu is open
//   {"window": true}  -> the window "main": exists, visible, minimised, active, X window id,
//                        origin and size
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gdk/gdkx.h>

#include "shell/linux/shell.h"
#include "shell/linux/tray.h"
#include "shell/linux/window.h"

namespace twvpn_desktop::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr guint kPollMilliseconds = 40;

struct Hook {
  GtkDesktopShell& shell;
  fs::path folder;
};

void answer(const fs::path& request, const json& reply) {
  fs::path target = request;
  target.replace_extension(".answer");
  fs::path temporary = target;
  temporary += ".part";
  std::ofstream(temporary, std::ios::binary) << reply.dump();
  std::error_code ignored;
  fs::rename(temporary, target, ignored);
}

struct ScriptCall {
  GtkDesktopShell& shell;
  fs::path request;
  std::string body;
  std::uint64_t view = 0;  // the window's view it runs in
};

void run_script(std::unique_ptr<ScriptCall> call);

// Runs the script in the window's page once it has loaded.
void run_when_loaded(std::unique_ptr<ScriptCall> call) {
  MainWindow* window = call->shell.main_window();
  if (!window || !window->alive()) {
    answer(call->request, {{"ok", false}, {"error", "no window"}});
    return;
  }
  auto shared = std::make_shared<std::unique_ptr<ScriptCall>>(std::move(call));
  window->when_page_loaded([shared] { run_script(std::move(*shared)); });
}

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* raw_error = nullptr;
  GObjectRef<JSCValue> value = GObjectRef<JSCValue>::adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  GErrorPtr error(raw_error);
  if (!value) {
    // A view given up while the script ran: the script runs again in the next one.
    MainWindow* window = call->shell.main_window();
    if (window && window->alive() && (!window->web_view() || window->view_number() != call->view)) {
      run_when_loaded(std::move(call));
      return;
    }
    answer(call->request, {{"ok", false}, {"error", error ? error->message : "no value"}});
    return;
  }
  json reply = {{"ok", true}, {"value", nullptr}};
  if (!jsc_value_is_undefined(value.get())) {
    GText text(jsc_value_to_json(value.get(), 0));
    if (text) reply["value"] = json::parse(text.get(), nullptr, false);
  }
  answer(call->request, reply);
}

void run_script(std::unique_ptr<ScriptCall> call) {
  MainWindow* window = call->shell.main_window();
  if (!window || !window->web_view()) {
    run_when_loaded(std::move(call));
    return;
  }
  call->view = window->view_number();
  WebKitWebView* view = window->web_view();
  const std::string body = call->body;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 script_done, call.release());
}

json describe_window(MainWindow* window) {
  if (!window || !window->alive()) return {{"exists", false}};
  GtkWidget* widget = GTK_WIDGET(window->gtk_window());
  GdkWindow* surface = gtk_widget_get_window(widget);
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
  int x = 0;
  int y = 0;
  if (surface) gdk_window_get_origin(surface, &x, &y);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window->gtk_window(), &width, &height);
  // Positions and sizes in the toolkit's units; "scale" device pixels make one of them.
  return {{"exists", true},
          {"visible", static_cast<bool>(gtk_widget_get_visible(widget))},
          {"minimized", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"active", static_cast<bool>(gtk_window_is_active(window->gtk_window()))},
          {"xid", surface ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(surface)) : 0},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"scale", gtk_widget_get_scale_factor(widget)}};
}

void serve(Hook& hook, const fs::path& request) {
  std::ifstream file(request, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  file.close();
  std::error_code ignored;
  fs::remove(request, ignored);
  const json asked = json::parse(text, nullptr, false);
  MainWindow* window = hook.shell.main_window();

  if (asked.is_object() && asked.contains("script") && asked["script"].is_string()) {
    run_when_loaded(std::make_unique<ScriptCall>(ScriptCall{hook.shell, request, asked["script"].get<std::string>()}));
  } else if (asked.is_object() && asked.contains("tray") && asked["tray"].is_string()) {
    TrayIcon* icon = hook.shell.tray_icon(asked["tray"].get<std::string>());
    answer(request, icon ? json{{"ok", true}, {"value", icon->describe()}} : json{{"ok", true}, {"value", nullptr}});
  } else if (asked.is_object() && asked.contains("window")) {
    answer(request, {{"ok", true}, {"value", describe_window(window)}});
  } else {
    answer(request, {{"ok", false}, {"error", "unknown request"}});
  }
}

gboolean poll(gpointer data) {
  Hook& hook = *static_cast<Hook*>(data);
  guard("the test hook", [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(hook.folder, error)) {
      if (entry.path().extension() == ".request") serve(hook, entry.path());
    }
  });
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_test_hook(GtkDesktopShell& shell) {
  const char* folder = std::getenv("TWVPN_TEST_HOOK_DIR");
  if (!folder || !*folder) return;
  g_timeout_add(kPollMilliseconds, poll, new Hook{shell, folder});
}

}  // namespace twvpn_desktop::platform
