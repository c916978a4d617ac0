// GNOME's proxy settings through GIO's GSettings, KDE's through GLib's key file and a
// D-Bus signal.
#include "platform/desktop_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/files.h"

namespace twvpn_desktop::platform {
namespace {

constexpr const char* kGnomeSchema = "org.gnome.system.proxy";
constexpr const char* kKdeGroup = "Proxy Settings";

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectUnref>;

struct FreeText {
  void operator()(char* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

struct FreeVariant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using OwnedVariant = std::unique_ptr<GVariant, FreeVariant>;

struct FreeSchema {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct FreeKeyFile {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using OwnedKeyFile = std::unique_ptr<GKeyFile, FreeKeyFile>;

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};

// A GError's code where it is an errno value (file errors), EIO otherwise.
long error_code(GError* error) {
  const std::unique_ptr<GError, FreeError> owned(error);
  if (error && error->domain == G_FILE_ERROR) {
    switch (error->code) {
      case G_FILE_ERROR_ACCES: case G_FILE_ERROR_PERM: return EACCES;
      case G_FILE_ERROR_NOSPC: return ENOSPC;
      case G_FILE_ERROR_NOENT: return ENOENT;
      case G_FILE_ERROR_ROFS: return EROFS;
      default: break;
    }
  }
  return EIO;
}

// "http.host" is the key "host" of org.gnome.system.proxy.http.
struct GnomeKey {
  std::string schema;
  std::string key;
};
GnomeKey gnome_key(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {kGnomeSchema, name};
  return {std::string(kGnomeSchema) + "." + name.substr(0, dot), name.substr(dot + 1)};
}

std::unique_ptr<GSettingsSchema, FreeSchema> lookup_schema(const std::string& id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  return std::unique_ptr<GSettingsSchema, FreeSchema>(g_settings_schema_source_lookup(source, id.c_str(), TRUE));
}

// The kind of backend GIO chose for this session's settings (dconf, the key file, ...).
GType default_backend_type() {
  const Owned<GSettingsBackend> backend(g_settings_backend_get_default());
  return G_OBJECT_TYPE(backend.get());
}

bool gnome_present() {
  for (const char* child : {"", ".http", ".https", ".socks"}) {
    if (!lookup_schema(std::string(kGnomeSchema) + child)) return false;
  }
  // GIO falls back to keeping settings in memory when no real backend is installed; what
  // is written there reaches no other program and is gone at exit.
  return std::strcmp(g_type_name(default_backend_type()), "GMemorySettingsBackend") != 0;
}

// GNOME's settings for one read or write, through a backend of its own. GIO's default
// backend is shared by the whole process, and its key-file kind rereads its file, when
// another program or our own last write changed it, on the main context that was current
// where it was made: the window's main loop. A reread there frees the key file that a read
// or write on the calling thread is using, and hands the change to that thread's GSettings
// objects on the main thread. A backend of the same kind made for this session alone,
// with a main context of its own current on the calling thread while it lives, is touched
// by no other thread; made afresh, it also reads what other programs have written since.
class GnomeSession {
 public:
  GnomeSession() : context_(g_main_context_new()) {
    const GType kind = default_backend_type();
    g_main_context_push_thread_default(context_);
    backend_.reset(G_SETTINGS_BACKEND(g_object_new(kind, nullptr)));
  }
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;
  ~GnomeSession() {
    // What the backend still had queued for our objects is dispatched here, on this thread,
    // before the objects go.
    settings_.clear();
    dispatch_pending();
    backend_.reset();
    dispatch_pending();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // The schema's settings, one object per schema for the session.
  GSettings* settings(const std::string& id, GSettingsSchema* schema) {
    auto& object = settings_[id];
    if (!object) object.reset(g_settings_new_full(schema, backend_.get(), nullptr));
    return object.get();
  }

  // Waits until the backend has written (dconf: until its service has answered).
  void sync() {
    if (const auto sync = G_SETTINGS_BACKEND_GET_CLASS(backend_.get())->sync) sync(backend_.get());
  }

 private:
  void dispatch_pending() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  GMainContext* context_;
  Owned<GSettingsBackend> backend_;
  std::map<std::string, Owned<GSettings>> settings_;
};

std::string print(GVariant* value) {
  const OwnedText text(g_variant_print(value, FALSE));
  return text.get();
}

SysResult<DesktopProxyRead> read_gnome(const std::vector<std::string>& keys) {
  DesktopProxyRead read;
  GnomeSession session;
  for (const std::string& name : keys) {
    const GnomeKey where = gnome_key(name);
    const auto schema = lookup_schema(where.schema);
    if (!schema || !g_settings_schema_has_key(schema.get(), where.key.c_str())) {
      return SysResult<DesktopProxyRead>::failure(ENOENT);
    }
    GSettings* object = session.settings(where.schema, schema.get());
    if (const OwnedVariant own{g_settings_get_user_value(object, where.key.c_str())}) {
      read.own[name] = print(own.get());
    }
    const OwnedVariant in_force{g_settings_get_value(object, where.key.c_str())};
    read.in_force[name] = print(in_force.get());
  }
  return read;
}

SysStatus write_gnome_once(const std::vector<std::string>& keys, const DesktopProxyValues& values) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> by_schema;
  for (const std::string& name : keys) {
    const GnomeKey where = gnome_key(name);
    if (!by_schema.contains(where.schema)) order.push_back(where.schema);
    by_schema[where.schema].push_back(name);
  }
  {
    GnomeSession session;
    for (const std::string& id : order) {
      const auto schema = lookup_schema(id);
      if (!schema) return SysStatus::failure(ENOENT);
      GSettings* object = session.settings(id, schema.get());
      // Readers see this schema's keys change together, at the apply.
      g_settings_delay(object);
      for (const std::string& name : by_schema[id]) {
        const std::string key = gnome_key(name).key;
        if (!g_settings_schema_has_key(schema.get(), key.c_str())) return SysStatus::failure(ENOENT);
        if (!g_settings_is_writable(object, key.c_str())) return SysStatus::failure(EACCES);
        const auto value = values.find(name);
        if (value == values.end()) {
          g_settings_reset(object, key.c_str());
          continue;
        }
        const std::unique_ptr<GSettingsSchemaKey, decltype(&g_settings_schema_key_unref)> schema_key(
            g_settings_schema_get_key(schema.get(), key.c_str()), g_settings_schema_key_unref);
        GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(schema_key.get()),
                                           value->second.c_str(), nullptr, nullptr, nullptr);
        if (!parsed) return SysStatus::failure(EINVAL);
        g_variant_ref_sink(parsed);
        const OwnedVariant owned(parsed);
        if (!g_settings_set_value(object, key.c_str(), parsed)) return SysStatus::failure(EINVAL);
      }
      g_settings_apply(object);
    }
    session.sync();
  }
  // A backend that could not write (dconf without its service) drops the change
  // without a word; what a fresh backend reads back is what other programs see.
  const auto back = read_gnome(keys);
  if (!back.ok()) return SysStatus::failure(back.error());
  DesktopProxyValues expected;
  for (const std::string& name : keys) {
    if (const auto value = values.find(name); value != values.end()) expected.insert(*value);
  }
  if (back.value().own != expected) return SysStatus::failure(EIO);
  return Done{};
}

SysStatus write_gnome(const std::vector<std::string>& keys, const DesktopProxyValues& values) {
  // With the key-file backend every program keeps its settings in one file, which each
  // rewrites whole from the copy it read: one that writes at the same moment can put back
  // what we had just replaced. The read-back sees it: write the whole set again, a bounded
  // number of times.
  SysStatus written = write_gnome_once(keys, values);
  for (int again = 0; again < 4 && !written.ok() && written.error() == EIO; ++again) {
    written = write_gnome_once(keys, values);
  }
  return written;
}

std::optional<std::filesystem::path> kioslaverc_path() {
  const auto folder = roaming_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "kioslaverc";
}

bool kde_present() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktops) {
    // A colon-separated list of names, such as "KDE" or "ubuntu:KDE".
    std::string_view rest = desktops;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (rest.substr(0, colon) == "KDE") return true;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const auto path = kioslaverc_path();
  std::error_code error;
  return path && std::filesystem::exists(*path, error);
}

// The user's kioslaverc with its comments; an empty key file when there is none yet.
SysResult<OwnedKeyFile> load_kioslaverc(const std::filesystem::path& path) {
  OwnedKeyFile file(g_key_file_new());
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) && !missing) return file;
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &error)) {
    return SysResult<OwnedKeyFile>::failure(error_code(error));
  }
  return file;
}

SysResult<DesktopProxyRead> read_kde(const std::vector<std::string>& keys) {
  const auto path = kioslaverc_path();
  if (!path) return SysResult<DesktopProxyRead>::failure(ENOENT);
  const auto file = load_kioslaverc(*path);
  if (!file.ok()) return SysResult<DesktopProxyRead>::failure(file.error());
  DesktopProxyRead read;
  for (const std::string& key : keys) {
    // The raw text, as KDE wrote it: no unescaping.
    if (const OwnedText value{g_key_file_get_value(file.value().get(), kKdeGroup, key.c_str(), nullptr)}) {
      read.own[key] = value.get();
    }
  }
  read.in_force = read.own;
  return read;
}

// KIO's programs reread kioslaverc on this signal, as KDE's own settings page sends it.
void tell_kde_programs() {
  OwnedText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!address) return;
  // A connection of our own: the shared one ends the process when the bus goes away.
  const Owned<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!bus) return;
  g_dbus_connection_emit_signal(bus.get(), nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

SysStatus write_kde(const std::vector<std::string>& keys, const DesktopProxyValues& values) {
  const auto path = kioslaverc_path();
  if (!path) return SysStatus::failure(ENOENT);
  auto file = load_kioslaverc(*path);
  if (!file.ok()) return SysStatus::failure(file.error());
  GKeyFile* keys_file = file.value().get();
  for (const std::string& key : keys) {
    const auto value = values.find(key);
    if (value != values.end()) {
      g_key_file_set_value(keys_file, kKdeGroup, key.c_str(), value->second.c_str());
    } else {
      // A key added to a group lands after the group's closing blank line, which the
      // next read takes for that key's comment: it goes with the key.
      g_key_file_remove_comment(keys_file, kKdeGroup, key.c_str(), nullptr);
      g_key_file_remove_key(keys_file, kKdeGroup, key.c_str(), nullptr);
    }
  }
  // A group or a file that only our keys filled goes with them.
  gsize left = 0;
  g_strfreev(g_key_file_get_keys(keys_file, kKdeGroup, &left, nullptr));
  const bool group_removed = left == 0 && g_key_file_has_group(keys_file, kKdeGroup);
  if (group_removed) {
    // Likewise the blank line that set off a group we added: taken for the group's comment
    // when the group was not the last, for the previous group's last line when it was.
    g_key_file_remove_comment(keys_file, kKdeGroup, nullptr, nullptr);
    g_key_file_remove_group(keys_file, kKdeGroup, nullptr);
  }
  gsize length = 0;
  const OwnedText data(g_key_file_to_data(keys_file, &length, nullptr));
  if (group_removed && length >= 2 && data.get()[length - 1] == '\n' && data.get()[length - 2] == '\n') --length;
  std::error_code error;
  if (length == 0) {
    std::filesystem::remove(*path, error);
    if (error) return SysStatus::failure(error.value());
  } else {
    struct stat info {};
    const mode_t mode = ::stat(path->c_str(), &info) == 0 ? info.st_mode & 07777 : 0666;
    std::filesystem::create_directories(path->parent_path(), error);
    GError* failure = nullptr;
    // A new file beside the old one, renamed over it.
    if (!g_file_set_contents_full(path->c_str(), data.get(), static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, static_cast<int>(mode), &failure)) {
      return SysStatus::failure(error_code(failure));
    }
  }
  tell_kde_programs();
  return Done{};
}

}  // namespace

std::vector<DesktopProxyStore> find_desktop_proxy_stores() {
  std::vector<DesktopProxyStore> stores;
  if (gnome_present()) stores.push_back(DesktopProxyStore::gnome);
  if (kde_present()) stores.push_back(DesktopProxyStore::kde);
  return stores;
}

SysResult<DesktopProxyRead> read_desktop_proxy(DesktopProxyStore store, const std::vector<std::string>& keys) {
  return store == DesktopProxyStore::gnome ? read_gnome(keys) : read_kde(keys);
}

SysStatus write_desktop_proxy(DesktopProxyStore store, const std::vector<std::string>& keys,
                              const DesktopProxyValues& values) {
  return store == DesktopProxyStore::gnome ? write_gnome(keys, values) : write_kde(keys, values);
}

}  // namespace twvpn_desktop::platform
