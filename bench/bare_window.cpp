// The floor of the desktop platform: a bare GTK window with one web view that loads the
// program's own page (the very bytes packed into the program, decoded the same way) from a
// custom scheme, and nothing else: no page API, no policy, no tray, no engine, no settings.
// Without the page API the page answers itself from local storage, so it shows the same
// sign-in screen as the program does on a first start. desktop-bench starts it beside the
// program; it runs until its window is closed or it is told to end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "app/assets.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const twvpn_desktop::EmbeddedAssets& assets = twvpn_desktop::embedded_assets();
  const char* path = webkit_uri_scheme_request_get_path(request);
  const twvpn_desktop::EmbeddedFile* file = twvpn_desktop::find_asset(assets, path);
  std::optional<std::string> bytes = file ? twvpn_desktop::load_asset(assets, path) : std::nullopt;
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(bytes->size());
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  const std::string type(file->mime_type);
  webkit_uri_scheme_request_finish(request, stream, size, type.c_str());
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  // Local storage, which the page falls back on, wants a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 660);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
