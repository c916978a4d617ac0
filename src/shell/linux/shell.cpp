#include "shell/linux/shell.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/assets.h"
#include "platform/files.h"
#include "platform/linux/instance.h"
#include "shell/linux/main_loop.h"
#include "shell/linux/tray.h"
#include "shell/linux/window.h"

namespace twvpn_desktop::platform {

namespace {

gboolean on_show_request(gint, GIOCondition, gpointer shell) {
  static_cast<GtkDesktopShell*>(shell)->take_show_requests();
  return G_SOURCE_CONTINUE;
}

gboolean on_termination_signal(gpointer shell) {
  static_cast<GtkDesktopShell*>(shell)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

GObjectRef<GdkPixbuf> decode_png(std::span<const unsigned char> png) {
  GBytesPtr bytes(g_bytes_new(png.data(), png.size()));
  GObjectRef<GInputStream> stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  return GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
}

// The tray scales its image to the panel's height: give it one large enough for a
// double-density panel.
constexpr int kTrayImageSize = 64;

}  // namespace

std::vector<GObjectRef<GdkPixbuf>> load_icon_pixbufs(std::span<const IconImage> images) {
  std::vector<GObjectRef<GdkPixbuf>> pixbufs;
  for (const IconImage& image : images) {
    if (auto pixbuf = decode_png(image.png)) pixbufs.push_back(std::move(pixbuf));
  }
  return pixbufs;
}

Result<std::shared_ptr<DesktopShell>> build_desktop(DesktopBuilder builder, const AppContext& context) {
  const std::string identifier(context.identity.identifier);
  const std::string product(context.identity.product_name);
  // WebKit names its data and cache folders after the program; the window manager groups
  // windows by it.
  g_set_prgname(identifier.c_str());
  g_set_application_name(product.c_str());
  // The tray docks through XEmbed and the window is centred and moved by the program, which
  // X11 allows and Wayland does not; under Wayland the program runs through Xwayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return Failure{"cannot open the X display"};
  return std::shared_ptr<DesktopShell>(std::make_shared<GtkDesktopShell>(std::move(builder), context));
}

GtkDesktopShell::GtkDesktopShell(DesktopBuilder builder, const AppContext& context)
    : builder_(std::move(builder)),
      context_(context),
      state_(builder_.state),
      commands_(builder_.commands),
      loop_(g_main_loop_new(nullptr, FALSE)),
      icon_pixbufs_(load_icon_pixbufs(context.window_icon)),
      handover_(post_to_main_context) {}

GtkDesktopShell::~GtkDesktopShell() {
  tray_icons_.clear();
  main_window_.reset();
  g_main_loop_unref(loop_);
}

int GtkDesktopShell::run(std::function<void(const DesktopApp&, RunEvent)> on_run_event) {
  on_run_event_ = std::move(on_run_event);
  post_to_main_context([this] { guard("start-up", [this] { start_on_ready(); }); });
  // A termination request from the system (logout, shutdown, kill) ends the program as the
  // tray's quit does, so the exit's stop puts a proxy back and ends the core.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(number, on_termination_signal, this);
  g_main_loop_run(loop_);
  handover_.end_loop();
  guard("the end of the program", [this] { on_run_event_(handle(), RunEvent::exit); });
  return exit_code_;
}

void GtkDesktopShell::start_on_ready() {
  main_window_ = std::make_unique<MainWindow>(*this, icon_pixbufs_);
  if (builder_.setup) {
    if (const Outcome outcome = builder_.setup(handle()); !outcome) {
      end_with_fatal_error("set-up failed: " + outcome.error());
    }
  }
  // Once the window and the tray exist: a later start asks for the window.
  if (builder_.instance && show_request_socket(*builder_.instance) >= 0) {
    g_unix_fd_add(show_request_socket(*builder_.instance), G_IO_IN, on_show_request, this);
  }
  start_test_hook(*this);
  on_run_event_(handle(), RunEvent::ready);
}

void GtkDesktopShell::take_show_requests() {
  if (!platform::take_show_requests(*builder_.instance) || !builder_.on_show_request) return;
  guard("a later start's request", [this] { builder_.on_show_request(handle()); });
}

void GtkDesktopShell::end_loop(int code) {
  exit_code_ = code;
  guard("the exit request", [this] { on_run_event_(handle(), RunEvent::exit_requested); });
  g_main_loop_quit(loop_);
}

void GtkDesktopShell::request_exit(int code) {
  post_to_main_thread([this, code] { end_loop(code); });
}

void GtkDesktopShell::window_destroyed(std::string_view) {
  // The only window is gone: the program ends, as when the last window of any
  // application closes.
  end_loop(0);
}

void GtkDesktopShell::post_to_main_thread(std::function<void()> task) { handover_.post(std::move(task)); }

void GtkDesktopShell::run_on_main_thread(std::function<void()> task) { handover_.run_and_wait(std::move(task)); }

bool GtkDesktopShell::emit(std::string_view event, std::string_view payload_json) {
  return handover_.emit(event, payload_json, [this](std::string_view name, std::string_view payload) {
    return main_window_ && main_window_->deliver_event(name, payload);
  });
}

void GtkDesktopShell::set_tray_tooltip(std::string_view text) {
  if (TrayIcon* icon = tray_icon("main")) icon->set_tooltip(text);
}

void GtkDesktopShell::open_link(std::string_view address) {
  if (!builder_.link_opener) return;
  const std::string uri(address);
  post_to_main_thread([uri] {
    // Failures are the desktop's to report; the program goes on either way.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
  });
}

Result<std::shared_ptr<MenuItem>> GtkDesktopShell::create_menu_item(std::string_view id, std::string_view text,
                                                                    bool enabled) {
  return std::shared_ptr<MenuItem>(std::make_shared<GtkTrayMenuItem>(id, text, enabled));
}

Result<std::shared_ptr<MenuEntry>> GtkDesktopShell::create_separator() {
  return std::shared_ptr<MenuEntry>(std::make_shared<GtkTraySeparator>());
}

Result<std::shared_ptr<Menu>> GtkDesktopShell::create_menu(const std::vector<std::shared_ptr<MenuEntry>>& entries) {
  for (const auto& entry : entries) {
    if (!dynamic_cast<GtkTrayMenuItem*>(entry.get()) && !dynamic_cast<GtkTraySeparator*>(entry.get())) {
      return Failure{"a menu entry that this shell did not make"};
    }
  }
  auto menu = std::make_shared<GtkTrayMenu>(entries);
  for (const auto& entry : entries) {
    if (auto* item = dynamic_cast<GtkTrayMenuItem*>(entry.get())) item->attach_to(menu);
  }
  return std::shared_ptr<Menu>(menu);
}

Outcome GtkDesktopShell::build_tray_icon(TrayIconOptions options) {
  if (options.icon.width <= 0 || options.icon.height <= 0 ||
      options.icon.rgba.size() != static_cast<std::size_t>(options.icon.width) * options.icon.height * 4) {
    return Failure{"the tray icon's image is unusable"};
  }
  if (options.menu && !std::dynamic_pointer_cast<GtkTrayMenu>(options.menu)) {
    return Failure{"a menu that this shell did not make"};
  }
  const std::string id = options.id;
  tray_icons_.insert_or_assign(id, std::make_unique<TrayIcon>(*this, std::move(options)));
  return success();
}

bool GtkDesktopShell::tray_docked() const {
  for (const auto& [id, icon] : tray_icons_) {
    if (icon->embedded()) return true;
  }
  return false;
}

void GtkDesktopShell::tray_docking_changed() {
  if (tray_docked() || !main_window_ || !main_window_->alive()) return;
  // The tray has gone with the only way back to a hidden window: the taskbar takes over.
  if (!gtk_widget_get_visible(GTK_WIDGET(main_window_->gtk_window()))) {
    tell_no_tray();
    main_window_->show_minimized_if_hidden();
  }
}

void GtkDesktopShell::tray_pressed() {
  if (main_window_ && main_window_->alive()) main_window_->prepare_to_show();
}

void GtkDesktopShell::tell_no_tray() {
  if (std::exchange(told_no_tray_, true)) return;
  std::fputs("tarnwickel-vpn: no system tray found: the window's close button minimises it instead of hiding it\n",
             stderr);
  std::fflush(stderr);
}

TrayIcon* GtkDesktopShell::tray_icon(std::string_view id) const {
  const auto found = tray_icons_.find(id);
  return found == tray_icons_.end() ? nullptr : found->second.get();
}

std::optional<RgbaImage> GtkDesktopShell::default_window_icon() const {
  if (context_.window_icon.empty()) return std::nullopt;
  GObjectRef<GdkPixbuf> decoded = decode_png(window_icon_png(kTrayImageSize));
  if (!decoded) return std::nullopt;
  // Whatever the PNG held, hand out plain 8-bit RGBA rows without padding.
  GObjectRef<GdkPixbuf> pixbuf = gdk_pixbuf_get_has_alpha(decoded.get())
                                     ? std::move(decoded)
                                     : GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(decoded.get(), FALSE, 0, 0, 0));
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf.get());
  image.height = gdk_pixbuf_get_height(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  const auto row_bytes = static_cast<std::size_t>(image.width) * 4;
  image.rgba.reserve(row_bytes * static_cast<std::size_t>(image.height));
  for (int row = 0; row < image.height; ++row) {
    const guint8* start = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    image.rgba.insert(image.rgba.end(), start, start + row_bytes);
  }
  return image;
}

std::optional<std::filesystem::path> GtkDesktopShell::app_data_folder() const {
  const auto roaming = roaming_data_folder();
  if (!roaming) return std::nullopt;
  return *roaming / std::string(context_.identity.identifier);
}

namespace {

// The window "main" as other threads see it: each operation runs on the main thread and
// finds the window there, so a window closed meanwhile is simply not found.
class MainWindowHandle final : public Window {
 public:
  explicit MainWindowHandle(std::shared_ptr<GtkDesktopShell> shell) : shell_(std::move(shell)) {}
  bool unminimize() override { return on_window(&MainWindow::unminimize); }
  bool show() override { return on_window(&MainWindow::show); }
  bool set_focus() override { return on_window(&MainWindow::set_focus); }

 private:
  bool on_window(bool (MainWindow::*operation)()) {
    bool done = false;
    shell_->run_on_main_thread([&] {
      MainWindow* window = shell_->main_window();
      done = window && window->alive() && (window->*operation)();
    });
    return done;
  }
  std::shared_ptr<GtkDesktopShell> shell_;
};

}  // namespace

std::shared_ptr<Window> GtkDesktopShell::window(std::string_view label) {
  bool found = false;
  run_on_main_thread([&] { found = main_window_ && main_window_->alive() && main_window_->label() == label; });
  if (!found) return nullptr;
  return std::make_shared<MainWindowHandle>(std::static_pointer_cast<GtkDesktopShell>(shared_from_this()));
}

void end_with_fatal_error(std::string_view message) {
  std::string line = "tarnwickel-vpn: " + std::string(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace twvpn_desktop::platform
