#include "shell/linux/tray.h"

#include <string>

#include "shell/linux/shell.h"

namespace twvpn_desktop::platform {
namespace {

using nlohmann::json;

std::optional<MouseButton> mouse_button(guint button) {
  switch (button) {
    case GDK_BUTTON_PRIMARY: return MouseButton::left;
    case GDK_BUTTON_MIDDLE: return MouseButton::middle;
    case GDK_BUTTON_SECONDARY: return MouseButton::right;
    default: return std::nullopt;
  }
}

GObjectRef<GdkPixbuf> pixbuf_of(const RgbaImage& image) {
  GBytesPtr pixels(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                image.width, image.height, image.width * 4));
}

// Where an item of an open menu is on the screen, in the toolkit's units.
json screen_area(GtkWidget* item) {
  if (!gtk_widget_get_mapped(item)) return nullptr;
  GtkWidget* popup = gtk_widget_get_toplevel(item);
  int x = 0;
  int y = 0;
  int origin_x = 0;
  int origin_y = 0;
  if (!gtk_widget_translate_coordinates(item, popup, 0, 0, &x, &y)) return nullptr;
  gdk_window_get_origin(gtk_widget_get_window(popup), &origin_x, &origin_y);
  return {{"x", origin_x + x},
          {"y", origin_y + y},
          {"width", gtk_widget_get_allocated_width(item)},
          {"height", gtk_widget_get_allocated_height(item)}};
}

}  // namespace

GtkTrayMenuItem::GtkTrayMenuItem(std::string_view id, std::string_view text, bool enabled) : id_(id) {
  const std::string label(text);
  // A plain label: no mnemonic underline, no accelerator.
  widget_ = GObjectRef<GtkWidget>::share(gtk_menu_item_new_with_label(label.c_str()));
  gtk_widget_set_sensitive(widget_.get(), enabled);
  g_signal_connect(widget_.get(), "activate", G_CALLBACK(on_activate), this);
}

GtkTrayMenuItem::~GtkTrayMenuItem() { g_signal_handlers_disconnect_by_data(widget_.get(), this); }

void GtkTrayMenuItem::set_text(std::string_view text) {
  const std::string label(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.get()), label.c_str());
}

void GtkTrayMenuItem::set_enabled(bool enabled) { gtk_widget_set_sensitive(widget_.get(), enabled); }

void GtkTrayMenuItem::on_activate(GtkMenuItem*, GtkTrayMenuItem* self) {
  if (const auto menu = self->menu_.lock(); menu && menu->on_item) menu->on_item(self->id_);
}

GtkTraySeparator::GtkTraySeparator() : widget_(GObjectRef<GtkWidget>::share(gtk_separator_menu_item_new())) {}

GtkTrayMenu::GtkTrayMenu(std::vector<std::shared_ptr<MenuEntry>> entries)
    : widget_(GObjectRef<GtkWidget>::share(gtk_menu_new())), entries_(std::move(entries)) {
  for (const auto& entry : entries_) {
    GtkWidget* child = nullptr;
    if (auto* item = dynamic_cast<GtkTrayMenuItem*>(entry.get())) child = item->widget();
    if (auto* separator = dynamic_cast<GtkTraySeparator*>(entry.get())) child = separator->widget();
    if (child) gtk_menu_shell_append(GTK_MENU_SHELL(widget_.get()), child);
  }
  gtk_widget_show_all(widget_.get());
}

GtkTrayMenu::~GtkTrayMenu() { gtk_widget_destroy(widget_.get()); }

json GtkTrayMenu::describe() const {
  json items = json::array();
  for (const auto& entry : entries_) {
    if (auto* item = dynamic_cast<GtkTrayMenuItem*>(entry.get())) {
      items.push_back({{"id", item->id()},
                       {"text", gtk_menu_item_get_label(GTK_MENU_ITEM(item->widget()))},
                       {"enabled", static_cast<bool>(gtk_widget_get_sensitive(item->widget()))},
                       {"area", screen_area(item->widget())}});
    } else {
      items.push_back({{"separator", true}});
    }
  }
  return {{"items", items}, {"open", static_cast<bool>(gtk_widget_get_mapped(widget_.get()))}};
}

// GtkStatusIcon is deprecated in GTK 3, yet it is what docks into an XEmbed system tray
// (trayer, stalonetray, most panels) without a D-Bus tray service beside it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TrayIcon::TrayIcon(GtkDesktopShell& shell, TrayIconOptions options)
    : shell_(shell), options_(std::move(options)), menu_(std::dynamic_pointer_cast<GtkTrayMenu>(options_.menu)) {
  const GObjectRef<GdkPixbuf> image = pixbuf_of(options_.icon);
  icon_ = GObjectRef<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(image.get()));
  const std::string title(shell.context().identity.product_name);
  const std::string name(shell.context().identity.identifier);
  gtk_status_icon_set_title(icon_.get(), title.c_str());
  gtk_status_icon_set_name(icon_.get(), name.c_str());
  set_tooltip(options_.tooltip);
  if (menu_) {
    menu_->on_item = [this](std::string_view id) {
      guard("the tray menu", [&] {
        if (options_.on_menu) options_.on_menu(shell_.handle(), id);
      });
    };
  }
  g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup_menu), this);
  g_signal_connect(icon_.get(), "notify::embedded", G_CALLBACK(on_embedded_changed), this);
  gtk_status_icon_set_visible(icon_.get(), TRUE);
}

TrayIcon::~TrayIcon() {
  g_signal_handlers_disconnect_by_data(icon_.get(), this);
  gtk_status_icon_set_visible(icon_.get(), FALSE);
  if (menu_) menu_->on_item = nullptr;
}

void TrayIcon::set_tooltip(std::string_view text) {
  const std::string tooltip(text);
  gtk_status_icon_set_tooltip_text(icon_.get(), tooltip.c_str());
}

gboolean TrayIcon::on_button_press(GtkStatusIcon*, GdkEventButton* event, TrayIcon* self) {
  const auto button = mouse_button(event->button);
  if (!button) return FALSE;
  if (event->type == GDK_BUTTON_PRESS) {
    // A new web process takes most of a second to paint: it starts while the click ends or
    // the menu is read.
    guard("the tray icon", [&] { self->shell_.tray_pressed(); });
    self->send({TrayEventKind::click, *button, ButtonState::down});
  } else if (event->type == GDK_2BUTTON_PRESS) {
    self->send({TrayEventKind::double_click, *button, ButtonState::down});
  }
  return FALSE;  // the status icon goes on to its own handling (the menu on a right press)
}

gboolean TrayIcon::on_button_release(GtkStatusIcon*, GdkEventButton* event, TrayIcon* self) {
  const auto button = mouse_button(event->button);
  if (!button) return FALSE;
  self->send({TrayEventKind::click, *button, ButtonState::up});
  if (*button == MouseButton::left && self->options_.menu_on_left_click) self->open_menu();
  return FALSE;
}

void TrayIcon::on_popup_menu(GtkStatusIcon*, guint, guint, TrayIcon* self) { self->open_menu(); }

void TrayIcon::on_embedded_changed(GtkStatusIcon*, GParamSpec*, TrayIcon* self) {
  guard("the tray icon", [&] { self->shell_.tray_docking_changed(); });
}

bool TrayIcon::embedded() const { return gtk_status_icon_is_embedded(icon_.get()); }

void TrayIcon::open_menu() {
  // With no trigger event GTK takes the current one: the click on the icon.
  if (menu_) gtk_menu_popup_at_pointer(menu_->widget(), nullptr);
}

void TrayIcon::send(const TrayEvent& event) {
  guard("the tray icon", [&] {
    if (options_.on_icon_event) options_.on_icon_event(shell_.handle(), event);
  });
}

json TrayIcon::describe() const {
  GdkRectangle area{};
  const bool placed = gtk_status_icon_get_geometry(icon_.get(), nullptr, &area, nullptr);
  GText tooltip(gtk_status_icon_get_tooltip_text(icon_.get()));
  json described = {
      {"id", options_.id},
      {"tooltip", tooltip ? tooltip.get() : ""},
      {"embedded", embedded()},
      {"geometry", placed ? json{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}}
                          : json()},
  };
  if (menu_) described["menu"] = menu_->describe();
  return described;
}

#pragma GCC diagnostic pop

}  // namespace twvpn_desktop::platform
