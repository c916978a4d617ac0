#include "shell/linux/window.h"

#include <libsoup/soup.h>
#include <malloc.h>

#include <array>
#include <cstdio>
#include <random>
#include <utility>

#include "app/app_config.h"
#include "app/assets.h"
#include "platform/linux/library_pages.h"
#include "shell/linux/compat.h"
#include "shell/linux/shell.h"
#include "shell/reload_backoff.h"

namespace twvpn_desktop::platform {

extern const std::string_view kPageApiScript;  // desktop_page_api.js, embedded at build time

namespace {

// How long a hidden window keeps its web view, so that a quick hide and show costs nothing.
constexpr guint kViewGraceMilliseconds = 5000;

// The WebKit side of a page call's answer: the message's reply and its script context,
// held until the call has been answered or dropped.
class ScriptReply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js, std::weak_ptr<const bool> view)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(GObjectRef<JSCContext>::share(js)),
        view_(std::move(view)) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() { webkit_script_message_reply_unref(reply_); }

  // `value_json` is JSON text; the page's promise settles with it. The answer to a page whose
  // view has gone goes nowhere: no page waits for it any more.
  void send(bool ok, std::string_view value_json) {
    if (view_.expired()) return;
    std::string envelope = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    envelope += value_json;
    envelope += '}';
    GObjectRef<JSCValue> value = GObjectRef<JSCValue>::adopt(jsc_value_new_string(context_.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
    if (then_) std::exchange(then_, nullptr)();
  }
  // Runs `task` once the answer has gone to a page still there.
  void then(std::function<void()> task) { then_ = std::move(task); }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectRef<JSCContext> context_;
  std::weak_ptr<const bool> view_;
  std::function<void()> then_;
};

using nlohmann::json;

constexpr std::string_view kLocalHost = "localhost";

// A fresh nonce for the script the shell injects, in standard Base64.
std::string fresh_nonce() {
  std::random_device random;
  std::array<std::uint32_t, 4> words{};
  for (auto& word : words) word = random();
  GText text(g_base64_encode(reinterpret_cast<const guchar*>(words.data()), sizeof words));
  return text.get();
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view content_type,
                 std::string body, SoupMessageHeaders* headers) {
  const auto size = static_cast<gint64>(body.size());
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  GObjectRef<GInputStream> stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectRef<WebKitURISchemeResponse> response =
      GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_not_found(WebKitURISchemeRequest* request) {
  finish_with(request, 404, "Not Found", "text/plain", {}, nullptr);
}

bool request_is_local(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* host = g_uri_get_host(uri);
  const bool local = host && std::string_view(host) == kLocalHost && g_uri_get_port(uri) == -1;
  g_uri_unref(uri);
  return local;
}

// The page's files by exact key; the HTML with its policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<GtkDesktopShell*>(data);
  guard("serving the page", [&] {
    const std::string_view key = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAssets& assets = *shell.context().assets;
    const EmbeddedFile* file = request_is_local(request) ? find_asset(assets, key) : nullptr;
    std::optional<std::string> bytes = file ? load_asset(assets, key) : std::nullopt;
    if (!bytes) {
      finish_not_found(request);
      return;
    }
    SoupMessageHeaders* headers = nullptr;
    if (file->mime_type.starts_with("text/html")) {
      const std::string ipc_scheme = std::string(kIpcScheme) + ":";
      const std::string ipc_origin = std::string(kIpcScheme) + "://" + std::string(kLocalHost);
      const std::array<std::string_view, 2> ipc_origins{ipc_scheme, ipc_origin};
      const std::string policy = page_policy(shell.context(), key, ipc_origins, fresh_nonce());
      headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    finish_with(request, 200, "OK", file->mime_type, std::move(*bytes), headers);
  });
}

// The IPC scheme exists only so that the policy can name it: it serves nothing.
void serve_nothing(WebKitURISchemeRequest* request, gpointer) { finish_not_found(request); }

PageMessage read_message(JSCValue* message) {
  if (!jsc_value_is_string(message)) return {};
  GText text(jsc_value_to_string(message));
  return read_page_message(text.get());
}

GObjectRef<WebKitWebContext> make_page_context(GtkDesktopShell& shell) {
  // Nothing of the page is kept on disk, and a context of the view's own goes with it,
  // taking its network process along.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto context = GObjectRef<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr)));
  g_object_unref(data);
  const std::string asset_scheme(kAssetScheme);
  const std::string ipc_scheme(kIpcScheme);
  webkit_web_context_register_uri_scheme(context.get(), asset_scheme.c_str(), serve_asset, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context.get(), ipc_scheme.c_str(), serve_nothing, nullptr, nullptr);
  // A secure origin, as the page's origin would be over HTTPS.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                        asset_scheme.c_str());
  return context;
}

}  // namespace

MainWindow::MainWindow(GtkDesktopShell& shell, std::span<const GObjectRef<GdkPixbuf>> icons) : shell_(shell) {
  const WindowEntry& entry = shell.context().window;
  const std::string title(entry.title);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_resizable(window_, entry.resizable);
  gtk_window_set_decorated(window_, entry.decorations);
  gtk_window_set_skip_taskbar_hint(window_, entry.skip_taskbar);
  gtk_window_set_keep_above(window_, entry.always_on_top);
  gtk_window_set_accept_focus(window_, entry.focusable);
  gtk_window_set_focus_on_map(window_, entry.focus);
  if (entry.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  GList* icon_list = nullptr;
  for (const auto& icon : icons) icon_list = g_list_append(icon_list, icon.get());
  gtk_window_set_icon_list(window_, icon_list);
  g_list_free(icon_list);

  // The window's own colour, so nothing white shows before the web view paints.
  const Rgba& colour = entry.background;
  background_ = GObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  const std::string css = "window { background-color: rgba(" + std::to_string(colour.red) + "," +
                          std::to_string(colour.green) + "," + std::to_string(colour.blue) + "," +
                          std::to_string(colour.alpha / 255.0) + "); }";
  gtk_css_provider_load_from_data(background_.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(background_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  content_ = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  register_reply_handler(content_.get(), "twvpn");
  g_signal_connect(content_.get(), "script-message-with-reply-received::twvpn", G_CALLBACK(on_script_message), this);
  const std::string script(kPageApiScript);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), user_script);
  webkit_user_script_unref(user_script);

  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  build_view();
  if (entry.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    if (entry.focus) gtk_window_present(window_);
  }
}

MainWindow::~MainWindow() {
  release_timer_.cancel();
  reload_timer_.cancel();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (web_view_) g_signal_handlers_disconnect_by_data(web_view_.get(), this);
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
}

void MainWindow::build_view() {
  const WindowEntry& entry = shell_.context().window;
  web_context_ = make_page_context(shell_);
  web_view_ = GObjectRef<WebKitWebView>::share(WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_.get(), "web-context", web_context_.get(), nullptr)));
  // Until the page's first frame the view shows the window's own colour.
  const Rgba& colour = entry.background;
  const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
  webkit_web_view_set_background_color(web_view_.get(), &rgba);
  // A window that cannot be resized takes its size from what its content asks for.
  gtk_widget_set_size_request(GTK_WIDGET(web_view_.get()), entry.width, entry.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_.get()));
  g_signal_connect(web_view_.get(), "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(web_view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(web_view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_widget_show(GTK_WIDGET(web_view_.get()));
  ++view_number_;
  view_alive_ = std::make_shared<const bool>(true);
  load_page();
}

void MainWindow::drop_view() {
  if (!web_view_) return;
  reload_timer_.cancel();
  g_signal_handlers_disconnect_by_data(web_view_.get(), this);
  // Out of the window and with its last reference gone, the view closes its page; with its
  // context gone too, WebKit ends the web and network processes that served them.
  gtk_widget_destroy(GTK_WIDGET(web_view_.get()));
  web_view_.reset();
  view_alive_.reset();
  page_loaded_ = false;
  // What the page left behind: WebKit's memory caches, and the heap pages freed in this process.
  webkit_web_context_clear_cache(web_context_.get());
  web_context_.reset();
  malloc_trim(0);
  // The code and constants of WebKit and the rest stay in the page cache, out of this
  // process's count, until the view is built again.
  release_library_pages();
}

void MainWindow::load_page() {
  page_loaded_ = false;
  page_has_state_ = false;
  last_load_ = std::chrono::steady_clock::now();
  webkit_web_view_load_uri(web_view_.get(), page_address().c_str());
}

void MainWindow::when_page_loaded(std::function<void()> task) {
  if (web_view_ && page_loaded_) {
    task();
  } else {
    waiting_for_page_.push_back(std::move(task));
  }
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, MainWindow* self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  self->page_loaded_ = true;
  guard("the page's load", [self] {
    for (auto& task : std::exchange(self->waiting_for_page_, {})) task();
  });
}

gboolean MainWindow::on_hidden_long_enough(gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->release_timer_.fired();
  if (self->window_ && !gtk_widget_get_visible(GTK_WIDGET(self->window_))) self->drop_view();
  return G_SOURCE_REMOVE;
}

std::string_view MainWindow::label() const { return shell_.context().window.label; }

void MainWindow::on_destroy(GtkWidget*, MainWindow* self) {
  self->window_ = nullptr;
  self->shell_.window_destroyed(self->label());
}

void MainWindow::on_realize(GtkWidget* widget, MainWindow* self) {
  const WindowEntry& entry = self->shell_.context().window;
  // What the window manager offers for this window: no resizing and no maximising.
  int functions = GDK_FUNC_MOVE;
  if (entry.resizable) functions |= GDK_FUNC_RESIZE;
  if (entry.maximizable && entry.resizable) functions |= GDK_FUNC_MAXIMIZE;
  if (entry.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (entry.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, MainWindow* self) {
  if (event->button == GDK_BUTTON_PRIMARY) self->last_press_time_ = event->time;
  return FALSE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      MainWindow*) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request =
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
  const std::string_view uri = webkit_uri_request_get_uri(request);
  // The view shows the program's own page and nothing else; the service's pages open in
  // the browser through the open_page command.
  if (uri.starts_with(std::string(kPageOrigin) + "/")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                       MainWindow* self) {
  auto script_reply = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message), self->view_alive_);
  auto page_reply = std::make_shared<PageReply>(
      [script_reply](bool ok, std::string_view value_json) { script_reply->send(ok, value_json); });
  guard("a page call", [&] {
    PageMessage page_message = read_message(message);
    if (!page_message.refusal.empty()) {
      page_reply->answer(false, json_text(page_message.refusal));
      return;
    }
    // The page asks for the state once its listeners are in place. The error held for it
    // follows the answer in a task of its own, by when the page has taken the state and its
    // language.
    const bool asks_for_state = page_message.call.is_object() &&
                                page_message.call.value("kind", "") == "command" &&
                                page_message.call.value("name", "") == "get_state";
    if (asks_for_state) self->page_has_state_ = true;
    if (asks_for_state && self->held_error_) {
      // Taken when the answer goes, so that an error that came meanwhile is the one shown.
      script_reply->then([self] {
        if (!self->held_error_) return;
        static constexpr char kLaterBody[] =
            "setTimeout(() => {"
            " if (typeof window.__TWVPN_EVENT__ === 'function') window.__TWVPN_EVENT__(event, payload); }, 0);";
        self->call_event_entry(kLaterBody, "error", *std::exchange(self->held_error_, std::nullopt));
      });
    }
    handle_page_call(std::move(page_message.call), self->shell_, self->label(), self->page_is_local(), *self,
                     page_reply);
  });
  return TRUE;
}

bool MainWindow::page_is_local() const {
  if (!web_view_) return false;
  const char* uri = webkit_web_view_get_uri(web_view_.get());
  return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

bool MainWindow::unminimize() {
  if (!window_) return false;
  gtk_window_deiconify(window_);
  return true;
}

bool MainWindow::show() {
  if (!window_) return false;
  release_timer_.cancel();
  // The page loads while the window maps, over the window's own colour.
  if (!web_view_) build_view();
  gtk_widget_show(GTK_WIDGET(window_));
  return true;
}

bool MainWindow::set_focus() {
  if (!window_) return false;
  // Without an event of its own GTK takes the time of the user's last action, which lets
  // the window manager give the focus to a window the user asked for.
  gtk_window_present_with_time(window_, gtk_get_current_event_time());
  return true;
}

bool MainWindow::hide() {
  if (!window_) return false;
  if (!shell_.tray_docked()) {
    shell_.tell_no_tray();
    gtk_window_iconify(window_);
    return true;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  release_timer_.start(kViewGraceMilliseconds, on_hidden_long_enough, this);
  return true;
}

void MainWindow::show_minimized_if_hidden() {
  if (!window_ || gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  release_timer_.cancel();
  if (!web_view_) build_view();
  // Asked before it is shown, the window maps straight into the taskbar.
  gtk_window_iconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
}

void MainWindow::prepare_to_show() {
  if (!window_ || gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  if (!web_view_) build_view();
  release_timer_.start(kViewGraceMilliseconds, on_hidden_long_enough, this);
}

bool MainWindow::minimize() {
  if (!window_) return false;
  gtk_window_iconify(window_);
  return true;
}

bool MainWindow::start_dragging() {
  if (!window_ || !gtk_widget_get_realized(GTK_WIDGET(window_))) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
  GdkModifierType buttons{};
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
  // The page asks after its mousedown has travelled through the web process: the button
  // may be up again by now, and a move started then would follow a pointer nobody holds.
  if (!(buttons & GDK_BUTTON1_MASK)) return false;
  int root_x = 0;
  int root_y = 0;
  gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, root_x, root_y, last_press_time_);
  return true;
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           MainWindow* self) {
  // The view stays blank until it loads again, which starts a new web process; a page that
  // keeps failing is loaded less and less often, and said so once.
  self->page_loaded_ = false;
  const auto ran_for =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - self->last_load_);
  const ReloadPlan plan = plan_reload(self->last_reload_delay_, ran_for);
  self->last_reload_delay_ = plan.delay;
  if (!plan.failing_again) {
    self->told_keeps_failing_ = false;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "ended";
    std::fprintf(stderr, "tarnwickel-vpn: the page's web process %s; loading the page again\n", why);
  } else if (!std::exchange(self->told_keeps_failing_, true)) {
    std::fputs("tarnwickel-vpn: the page keeps failing: loading it again less and less often, at least once a minute\n",
               stderr);
  }
  std::fflush(stderr);
  self->reload_timer_.start(static_cast<guint>(plan.delay.count()), on_reload_due, self);
}

gboolean MainWindow::on_reload_due(gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->reload_timer_.fired();
  if (self->web_view_) self->load_page();
  return G_SOURCE_REMOVE;
}

std::string MainWindow::page_address() const {
  return std::string(kPageOrigin) + std::string(shell_.context().window.page);
}

bool MainWindow::deliver_event(std::string_view event, std::string_view payload_json) {
  if (!window_) return false;
  // A page that is gone, or still loading, reads the state afresh when it asks for it. The
  // last error waits for that page, as a page that stayed would still show it (the tray's
  // failed connect shows the window for it), and one still waiting is replaced by a newer.
  const bool page_waits = !web_view_ || !page_has_state_;
  if (event == "error" && (page_waits || held_error_)) {
    held_error_ = std::string(payload_json);
    return true;
  }
  if (page_waits) return true;
  static constexpr char kBody[] =
      "if (typeof window.__TWVPN_EVENT__ === 'function') window.__TWVPN_EVENT__(event, payload);";
  call_event_entry(kBody, event, payload_json);
  return true;
}

void MainWindow::call_event_entry(const char* body, std::string_view event, std::string_view payload_json) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  const std::string event_text(event);
  const std::string payload_text(payload_json);
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event_text.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  webkit_web_view_call_async_javascript_function(web_view_.get(), body, -1, g_variant_builder_end(&arguments),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace twvpn_desktop::platform
