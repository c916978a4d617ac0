#include "app/view.h"

#include <memory>

#include "json/json.h"

namespace twvpn_desktop {
namespace {

void write_lang_field(std::string& out, std::string_view lang) {
  out += ",\"lang\":";
  append_json_string(out, lang);
}

}  // namespace

StateView build_view(const StateFields& state, std::int64_t now) {
  const Settings& settings = state.settings;
  return StateView{
      .signed_in = settings.token.has_value(),
      .active = settings.server.has_value() && !has_expired(settings.expires_at, now),
      .expires_at = settings.expires_at,
      .connected = state.connected,
      .mode = settings.mode,
      .lang = settings.lang,
  };
}

std::string serialize_view(const StateView& view) {
  std::string out;
  out.reserve(96 + view.lang.size());
  out += view.signed_in ? "{\"signed_in\":true" : "{\"signed_in\":false";
  out += view.active ? ",\"active\":true" : ",\"active\":false";
  out += ",\"expires_at\":";
  out += view.expires_at ? std::to_string(*view.expires_at) : "null";
  out += view.connected ? ",\"connected\":true" : ",\"connected\":false";
  out += ",\"mode\":\"";
  out += mode_name(view.mode);
  out += '"';
  write_lang_field(out, view.lang);
  out += '}';
  return out;
}

std::string_view toggle_item_text(std::string_view lang, bool connected) {
  if (lang == "en") return connected ? "Disconnect" : "Connect";
  return connected ? "Салгах" : "Холбогдох";
}

std::string_view tray_tooltip(bool connected) {
  return connected ? "TARNWICKEL VPN · Монгол IP" : "TARNWICKEL VPN";
}

void push_state(const App& app, const StateView& view) {
  app.shell->emit("state", serialize_view(view));

  // Copy the item out and let go of the lock before waiting for the main thread: a push
  // on the main thread may be waiting for this very lock.
  std::shared_ptr<TrayItem> item = *app.state->lock_toggle_item();
  if (item) {
    const std::string_view text = toggle_item_text(view.lang, view.connected);
    app.shell->run_on_main_thread([&] {
      item->set_text(text);
      item->set_enabled(view.active);
    });
  }
  const std::string_view tooltip = tray_tooltip(view.connected);
  app.shell->run_on_main_thread([&] { app.shell->set_tray_tooltip(tooltip); });
}

bool emit_error(const App& app, std::string_view text) {
  return app.shell->emit("error", json_string(text));
}

}  // namespace twvpn_desktop
