// The desktop's own proxy settings, GNOME's (GSettings in this test program's private key
// file) and KDE's (a kioslaverc in a temporary configuration folder): whatever the user
// had comes back exactly after a disconnect, and after a crash at the next start.
// Every connect here starts a core on the local proxy port, so these tests hold its lock.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "core/connect.h"
#include "core/stop.h"
#include "platform/process.h"
#include "proxy/proxy.h"
#include "shell/startup.h"
#include "support/core_fixture.h"
#include "support/desktop_proxy.h"
#include "support/fake_desktop.h"

namespace twvpn_desktop {
namespace {

using platform::DesktopProxyStore;
using platform::DesktopProxyValues;

const char* const kSchemas[] = {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                                "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks",
                                "org.gnome.system.proxy.ftp"};

// A schema's settings as another program has them now: over a backend of GIO's choice made
// afresh, which reads the file anew. This test program's default backend would keep what
// it read until a main loop told it of a change.
class OtherProgramsSettings {
 public:
  explicit OtherProgramsSettings(const char* id)
      : backend_(G_SETTINGS_BACKEND(g_object_new(default_kind(), nullptr))),
        settings_(g_settings_new_with_backend(id, backend_)) {}
  OtherProgramsSettings(const OtherProgramsSettings&) = delete;
  OtherProgramsSettings& operator=(const OtherProgramsSettings&) = delete;
  ~OtherProgramsSettings() {
    g_object_unref(settings_);
    g_object_unref(backend_);
  }
  GSettings* get() const { return settings_; }

 private:
  static GType default_kind() {
    GSettingsBackend* chosen = g_settings_backend_get_default();
    const GType kind = G_OBJECT_TYPE(chosen);
    g_object_unref(chosen);
    return kind;
  }

  GSettingsBackend* backend_;
  GSettings* settings_;
};

// Every key of GNOME's proxy schemas that the user has set, with its value: what a
// backend keeps, whichever it is.
std::map<std::string, std::string> gnome_user_values() {
  std::map<std::string, std::string> values;
  for (const char* id : kSchemas) {
    const OtherProgramsSettings other(id);
    GSettings* settings = other.get();
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; *key; ++key) {
      if (GVariant* value = g_settings_get_user_value(settings, *key)) {
        gchar* text = g_variant_print(value, TRUE);
        values[std::string(id) + " " + *key] = text;
        g_free(text);
        g_variant_unref(value);
      }
    }
    g_strfreev(keys);
    g_settings_schema_unref(schema);
  }
  return values;
}

// Sets exactly `values` ("<schema> <key>" to GVariant text); every other key of the
// schemas goes back to its default.
void set_gnome(const std::map<std::string, std::string>& values) {
  for (const char* id : kSchemas) {
    const OtherProgramsSettings other(id);
    GSettings* settings = other.get();
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; *key; ++key) {
      const auto found = values.find(std::string(id) + " " + *key);
      if (found == values.end()) {
        g_settings_reset(settings, *key);
      } else {
        GVariant* value = g_variant_parse(nullptr, found->second.c_str(), nullptr, nullptr, nullptr);
        ASSERT_TRUE(value) << found->second;
        ASSERT_TRUE(g_settings_set_value(settings, *key, value)) << found->first;
      }
    }
    g_strfreev(keys);
    g_settings_schema_unref(schema);
  }
}

struct Desktop {
  std::map<std::string, std::string> gnome;
  std::optional<std::string> kioslaverc;
  bool operator==(const Desktop&) const = default;
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
  for (const auto& [key, value] : desktop.gnome) *out << "\n  " << key << " = " << value;
  *out << "\n  kioslaverc: " << (desktop.kioslaverc ? "\"" + *desktop.kioslaverc + "\"" : "none");
}

constexpr const char* kKdeHeader = "[$Version]\nupdate_info=kioslave.upd:kioslave-5.0\n\n";
constexpr const char* kKdeTail = "\n[Cache Settings]\nMaxCacheSize=51200\n";

std::string kde_file(const std::string& proxy_settings) {
  return std::string(kKdeHeader) + "[Proxy Settings]\n" + proxy_settings + kKdeTail;
}

struct Case {
  const char* what;
  std::map<std::string, std::string> gnome;
  std::optional<std::string> kioslaverc;
  bool kde_desktop = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

const std::map<std::string, std::string> kManualSeparate = {
    {"org.gnome.system.proxy mode", "'manual'"},
    {"org.gnome.system.proxy ignore-hosts", "['*.corp', '10.1.0.0/16']"},
    {"org.gnome.system.proxy.http host", "'proxy.corp'"},
    {"org.gnome.system.proxy.http port", "3128"},
    {"org.gnome.system.proxy.http use-authentication", "true"},
    {"org.gnome.system.proxy.http authentication-user", "'ann'"},
    {"org.gnome.system.proxy.http authentication-password", "'secret'"},
    {"org.gnome.system.proxy.https host", "'secure.corp'"},
    {"org.gnome.system.proxy.https port", "8443"},
    {"org.gnome.system.proxy.socks host", "'socks.corp'"},
    {"org.gnome.system.proxy.socks port", "1080"},
    {"org.gnome.system.proxy.ftp host", "'ftp.corp'"},
};

const Case kCases[] = {
    {"GNOME: nothing set", {}, std::nullopt},
    {"GNOME: mode none, set", {{"org.gnome.system.proxy mode", "'none'"}}, std::nullopt},
    {"GNOME: manual with separate https and socks", kManualSeparate, std::nullopt},
    {"GNOME: auto with a URL",
     {{"org.gnome.system.proxy mode", "'auto'"},
      {"org.gnome.system.proxy autoconfig-url", "'http://wpad.corp/wpad.dat'"}},
     std::nullopt},
    {"KDE: type 0, none", {}, kde_file("ProxyType=0\n")},
    {"KDE: type 1, manual",
     {},
     kde_file("NoProxyFor=.corp,localhost\nProxyType=1\nReversedException=true\n"
              "httpProxy=http://proxy.corp 3128\nhttpsProxy=http://secure.corp 8443\n"
              "socksProxy=socks://socks.corp 1080\nftpProxy=ftp://ftp.corp 21\n")},
    {"KDE: type 2, script", {}, kde_file("Proxy Config Script=http://wpad.corp/wpad.dat\nProxyType=2\n")},
    {"KDE: type 3, discovered", {}, kde_file("ProxyType=3\n")},
    {"KDE: type 4, environment",
     {},
     kde_file("NoProxyFor=NO_PROXY\nProxyType=4\nhttpProxy=HTTP_PROXY\nhttpsProxy=HTTPS_PROXY\n")},
    {"KDE: a file without the group", {}, std::string(kKdeHeader) + "[Cache Settings]\nMaxCacheSize=51200\n"},
    {"KDE desktop without a kioslaverc", {}, std::nullopt, true},
    {"GNOME and KDE both",
     kManualSeparate,
     kde_file("ProxyType=2\nProxy Config Script=http://wpad.corp/wpad.dat\n")},
};

class ProxyPortDesktop : public testing::CoreTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    set_mode(Mode::proxy);
    save_settings(*app.state->lock_state());
    if (GetParam().kde_desktop) ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    set_gnome(GetParam().gnome);
    if (GetParam().kioslaverc) testing::write_file(kioslaverc(), *GetParam().kioslaverc);
  }
  void TearDown() override { ::unsetenv("XDG_CURRENT_DESKTOP"); }

  std::filesystem::path kioslaverc() const { return home_.path() / "config" / "kioslaverc"; }
  Desktop desktop() {
    Desktop now{gnome_user_values(), std::nullopt};
    if (std::filesystem::exists(kioslaverc())) now.kioslaverc = testing::read_file(kioslaverc());
    return now;
  }
  bool kde() const { return GetParam().kioslaverc || GetParam().kde_desktop; }

  // Ours, in both stores, as readers see it.
  void expect_ours_in_force() {
    const auto gnome = platform::read_desktop_proxy(
        DesktopProxyStore::gnome, {"mode", "http.host", "http.port", "https.host", "https.port",
                                   "socks.host", "socks.port", "ignore-hosts"});
    ASSERT_TRUE(gnome.ok());
    const DesktopProxyValues expected = {
        {"mode", "'manual'"}, {"http.host", "'127.0.0.1'"}, {"http.port", "20808"},
        {"https.host", "'127.0.0.1'"}, {"https.port", "20808"}, {"socks.host", "'127.0.0.1'"},
        {"socks.port", "20808"},
        {"ignore-hosts",
         "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', '172.17.0.0/16', '172.18.0.0/16', "
         "'172.19.0.0/16', '172.20.0.0/16', '172.21.0.0/16', '172.22.0.0/16', '172.23.0.0/16', "
         "'172.24.0.0/16', '172.25.0.0/16', '172.26.0.0/16', '172.27.0.0/16', '172.28.0.0/16', "
         "'172.29.0.0/16', '172.30.0.0/16', '172.31.0.0/16', '192.168.0.0/16']"}};
    EXPECT_EQ(gnome.value().in_force, expected);
    if (!kde()) {
      EXPECT_FALSE(std::filesystem::exists(kioslaverc()));
      return;
    }
    const auto kde_values = platform::read_desktop_proxy(
        DesktopProxyStore::kde, {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "ReversedException", "NoProxyFor"});
    ASSERT_TRUE(kde_values.ok());
    EXPECT_EQ(kde_values.value().in_force.at("ProxyType"), "1");
    EXPECT_EQ(kde_values.value().in_force.at("httpProxy"), "http://127.0.0.1 20808");
    EXPECT_EQ(kde_values.value().in_force.at("httpsProxy"), "http://127.0.0.1 20808");
    EXPECT_EQ(kde_values.value().in_force.at("socksProxy"), "socks://127.0.0.1 20808");
    EXPECT_EQ(kde_values.value().in_force.at("ReversedException"), "false");
    EXPECT_EQ(kde_values.value().in_force.at("NoProxyFor").substr(0, 32), "localhost,127.0.0.0/8,10.0.0.0/8");
    const std::string file = testing::read_file(kioslaverc());
    if (GetParam().kioslaverc) {
      EXPECT_TRUE(file.starts_with(kKdeHeader)) << file;
      EXPECT_NE(file.find("\n[Cache Settings]\nMaxCacheSize=51200\n"), std::string::npos) << file;
    }
  }
};

TEST_P(ProxyPortDesktop, ConnectThenDisconnectPutsBackExactlyWhatTheUserHad) {
  const Desktop before = desktop();
  const auto connected = connect_blocking(app);
  ASSERT_TRUE(connected.ok()) << connected.error();
  expect_ours_in_force();
  const auto copy = load_settings(settings_path().parent_path()).settings.proxy_saved;
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->server.find("secret"), std::string::npos) << "the password is never copied: " << copy->server;

  stop_core(*app.state->lock_state());
  EXPECT_EQ(desktop(), before);
  EXPECT_EQ(load_settings(settings_path().parent_path()).settings.proxy_saved, std::nullopt);
}

TEST_P(ProxyPortDesktop, ACrashIsRepairedExactlyAtTheNextStart) {
  const Desktop before = desktop();
  {
    testing::TestApp crashed;
    {
      auto state = crashed.state->lock_state();
      state->settings = app.state->lock_state()->settings;
      state->settings_path = settings_path();
    }
    const auto connected = connect_blocking(crashed.app());
    ASSERT_TRUE(connected.ok()) << connected.error();
    expect_ours_in_force();
    // Gone without a stop: its core is killed with it, the settings stay as they are.
  }
  const auto state = std::make_shared<AppState>();
  const DesktopApp next{state, std::make_shared<testing::FakeDesktop>(state, settings_path().parent_path())};
  ASSERT_TRUE(setup_app(next).ok());
  EXPECT_EQ(desktop(), before);
  EXPECT_EQ(load_settings(settings_path().parent_path()).settings.proxy_saved, std::nullopt);
}

// A store the user changed while connected is theirs: only the other one goes back.
TEST_P(ProxyPortDesktop, AStoreTheUserChangedMeanwhileIsLeftAlone) {
  if (!kde()) GTEST_SKIP() << "one store only";
  ASSERT_TRUE(connect_blocking(app).ok());
  set_gnome({{"org.gnome.system.proxy mode", "'none'"}});
  const auto gnome_changed = gnome_user_values();
  stop_core(*app.state->lock_state());
  EXPECT_EQ(gnome_user_values(), gnome_changed);
  if (GetParam().kioslaverc) EXPECT_EQ(testing::read_file(kioslaverc()), *GetParam().kioslaverc);
  else EXPECT_FALSE(std::filesystem::exists(kioslaverc()));
}

INSTANTIATE_TEST_SUITE_P(UsersSettings, ProxyPortDesktop, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

// KDE's programs reread kioslaverc when told on the session bus.
class ProxyPortKdeSignal : public testing::CoreTest {};

TEST_F(ProxyPortKdeSignal, EachWriteOfKioslavercIsAnnouncedOnTheSessionBus) {
  // A session bus of this test's own; it prints its address on standard error.
  auto daemon = platform::ChildProcess::start(
      "/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=2"});
  ASSERT_TRUE(daemon);
  auto errors = daemon->take_stderr();
  std::string address;
  char c = 0;
  while (errors->read(&c, 1) == 1 && c != '\n') address += c;
  ASSERT_FALSE(address.empty());
  const std::string before_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(listener);
  std::vector<std::string> heard;
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        gchar* text = g_variant_print(parameters, TRUE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &heard, nullptr);
  // The subscription is in place at the bus once a round trip has passed.
  g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                              nullptr, nullptr);

  std::filesystem::create_directories(home_.path() / "config");
  testing::write_file(home_.path() / "config" / "kioslaverc", kde_file("ProxyType=0\n"));
  testing::set_user_proxy(false, "corp", 3128);
  const Saved user = read_proxy().value();
  ASSERT_TRUE(write_proxy(own_proxy_setting()).ok());
  const auto wait_heard = [&](std::size_t count) {
    return testing::wait_until([&] {
      while (g_main_context_iteration(context, FALSE)) {
      }
      return heard.size() >= count;
    });
  };
  EXPECT_TRUE(wait_heard(1)) << "no signal after our setting was written";
  ASSERT_TRUE(restore_proxy(user).ok());
  EXPECT_TRUE(wait_heard(2)) << "no signal after the user's values were put back";
  EXPECT_EQ(heard, (std::vector<std::string>{"('',)", "('',)"}));

  g_dbus_connection_signal_unsubscribe(listener, subscription);
  g_object_unref(listener);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", before_address.c_str(), 1);
  daemon->terminate();
  daemon->wait();
}

}  // namespace
}  // namespace twvpn_desktop
