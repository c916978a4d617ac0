// Start-up and the tray's handlers against a desktop shell without a window system, with the
// stand-in core and the stand-in registry in a temporary home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <tuple>

#include "app/settings.h"
#include "shell/startup.h"
#include "core/connect.h"
#include "proxy/proxy.h"
#include "support/desktop_proxy.h"
#include "support/core_fixture.h"
#include "support/command_call.h"
#include "support/fake_desktop.h"
#include "support/full_disk.h"

namespace twvpn_desktop {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::RunEvent;
using platform::TrayEvent;
using platform::TrayEventKind;
using testing::FakeDesktop;
using testing::FakeMenu;
using testing::FakeMenuItem;
using testing::wait_until;

const std::vector<std::string> kMongolianMenu{"Холбогдох", "Нээх", "-", "Гарах"};
const std::vector<std::string> kEnglishMenu{"Connect", "Open", "-", "Quit"};
const std::vector<std::string> kShown{"unminimize", "show", "focus"};

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
  }

  std::filesystem::path data_folder() const { return home_.path() / "config" / "com.tarnwickel.vpn"; }
  void write_settings(const Settings& settings) {
    std::filesystem::create_directories(data_folder());
    testing::write_file(data_folder() / "settings.json", serialize_settings(settings));
  }
  Settings saved_settings() const { return load_settings(data_folder()).settings; }

  const FakeMenu& menu() const { return dynamic_cast<const FakeMenu&>(*desktop->tray()->menu); }
  std::shared_ptr<FakeMenuItem> toggle_item() {
    return std::dynamic_pointer_cast<FakeMenuItem>(*state->lock_toggle_item());
  }
  std::vector<std::string> state_events() const {
    std::vector<std::string> found;
    for (const auto& event : desktop->events()) {
      if (event.name == "state") found.push_back(event.payload);
    }
    return found;
  }

  void set_up() { ASSERT_TRUE(setup_app(app).ok()); }
  void connect() {
    state->lock_state()->settings.server = testing::sample_server();
    const auto connected = connect_blocking(app.app());
    ASSERT_TRUE(connected.ok()) << connected.error();
  }
  long core_id() {
    auto locked = state->lock_state();
    return locked->core ? locked->core->id() : 0;
  }

  testing::TempDir home_;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(state, data_folder());
  DesktopApp app{state, desktop};
};

TEST_F(StartUp, FirstStartWritesTheEmptyRecordAndBuildsTheTrayInMongolian) {
  set_up();
  EXPECT_EQ(testing::read_file(data_folder() / "settings.json"), serialize_settings(Settings{}));

  const auto tray = desktop->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "TARNWICKEL VPN");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(menu().texts(), kMongolianMenu);
  EXPECT_EQ(toggle_item(), std::dynamic_pointer_cast<FakeMenuItem>(menu().entries.front()))
      << "the stored toggle item is the menu's first";
  for (const auto& entry : menu().entries) {
    if (const auto* item = dynamic_cast<const FakeMenuItem*>(entry.get())) {
      EXPECT_TRUE(item->enabled()) << item->id();
    }
  }
  EXPECT_TRUE(state_events().empty()) << "set-up pushes nothing";
}

TEST_F(StartUp, OnlyExactlyEnGivesTheEnglishMenu) {
  for (const auto& [lang, texts] : {std::pair{"en", kEnglishMenu}, std::pair{"EN", kMongolianMenu},
                                     std::pair{"en ", kMongolianMenu}, std::pair{"mn", kMongolianMenu},
                                     std::pair{"", kMongolianMenu}}) {
    Settings settings;
    settings.lang = lang;
    write_settings(settings);
    set_up();
    EXPECT_EQ(menu().texts(), texts) << "lang \"" << lang << "\"";
  }
}

TEST_F(StartUp, AProxyLeftAppliedIsPutBackAndForgotten) {
  const Saved user = testing::set_user_proxy(true, "office-proxy", 3128);
  ASSERT_TRUE(write_proxy(own_proxy_setting()).ok());
  Settings settings;
  settings.proxy_saved = user;
  write_settings(settings);

  set_up();
  EXPECT_EQ(read_proxy().value(), user);
  EXPECT_FALSE(saved_settings().proxy_saved);
  EXPECT_FALSE(state->lock_state()->settings.proxy_saved);
}

TEST_F(StartUp, AProxyTheUserChangedMeanwhileIsLeftAloneAndTheCopyDropped) {
  const Saved old = testing::set_user_proxy(false, "old-proxy", 3128);
  const Saved changed = testing::set_user_proxy(true, "new-proxy", 8080);
  Settings settings;
  settings.proxy_saved = old;
  write_settings(settings);

  set_up();
  EXPECT_EQ(read_proxy().value(), changed);
  EXPECT_FALSE(saved_settings().proxy_saved);
}

TEST_F(StartUp, WithoutADataFolderSetUpFailsBeforeTheTray) {
  struct NoFolder : FakeDesktop {
    using FakeDesktop::FakeDesktop;
    std::optional<std::filesystem::path> app_data_folder() const override { return std::nullopt; }
  };
  auto shell = std::make_shared<NoFolder>(state, data_folder());
  EXPECT_FALSE(setup_app(DesktopApp{state, shell}).ok());
  EXPECT_FALSE(shell->tray());
}

TEST_F(StartUp, WithoutADefaultWindowIconStartUpEndsAtTheTrayWith101) {
  desktop->icon.reset();
  EXPECT_EXIT(std::ignore = setup_app(app), ::testing::ExitedWithCode(101), "icon");
}

TEST_F(StartUp, OnlyTheReleaseOfTheLeftButtonShowsTheWindow) {
  const std::vector<TrayEvent> ignored{
      {TrayEventKind::click, MouseButton::left, ButtonState::down},
      {TrayEventKind::click, MouseButton::right, ButtonState::down},
      {TrayEventKind::click, MouseButton::right, ButtonState::up},
      {TrayEventKind::click, MouseButton::middle, ButtonState::up},
      {TrayEventKind::double_click, MouseButton::left, ButtonState::up},
      {TrayEventKind::enter}, {TrayEventKind::move}, {TrayEventKind::leave},
  };
  for (const TrayEvent& event : ignored) on_tray_icon_event(app, event);
  EXPECT_TRUE(desktop->window_calls().empty());

  on_tray_icon_event(app, {TrayEventKind::click, MouseButton::left, ButtonState::up});
  EXPECT_EQ(desktop->window_calls(), kShown);
}

TEST_F(StartUp, ShowingWithoutAWindowDoesNothing) {
  desktop->has_window = false;
  show_main_window(app);
  on_menu_event(app, "open");
  EXPECT_TRUE(desktop->window_calls().empty());
}

TEST_F(StartUp, OpenShowsTheWindowAndAnUnknownItemDoesNothing) {
  set_up();
  on_menu_event(app, "Open");
  on_menu_event(app, "toggle ");
  EXPECT_TRUE(desktop->window_calls().empty());
  EXPECT_TRUE(desktop->exit_requests().empty());
  on_menu_event(app, "open");
  EXPECT_EQ(desktop->window_calls(), kShown);
}

TEST_F(StartUp, QuitStopsTheCoreAndAsksToEndWithZeroWithoutAPush) {
  set_up();
  connect();
  const long core = core_id();
  const size_t pushes = state_events().size();

  on_menu_event(app, "quit");
  EXPECT_EQ(desktop->exit_requests(), std::vector<int>{0});
  EXPECT_FALSE(testing::process_alive(core));
  EXPECT_FALSE(state->lock_state()->connected);
  EXPECT_EQ(state_events().size(), pushes);
}

TEST_F(StartUp, ToggleWhileConnectedStopsAndPushes) {
  Settings settings;
  settings.lang = "en";
  write_settings(settings);
  set_up();
  connect();
  EXPECT_EQ(toggle_item()->text(), "Disconnect");
  EXPECT_EQ(desktop->tooltip(), "TARNWICKEL VPN · Монгол IP");
  const long core = core_id();

  on_menu_event(app, "toggle");
  EXPECT_FALSE(testing::process_alive(core));
  EXPECT_EQ(core_id(), 0);
  EXPECT_EQ(nlohmann::json::parse(state_events().back())["connected"], false);
  EXPECT_EQ(toggle_item()->text(), "Connect");
  EXPECT_EQ(desktop->tooltip(), "TARNWICKEL VPN");
}

TEST_F(StartUp, ToggleWhileNotConnectedConnectsOnItsOwnThread) {
  set_up();
  state->lock_state()->settings.server = testing::sample_server();
  on_menu_event(app, "toggle");
  // The menu text follows the connected mark a moment later, on the same thread.
  EXPECT_TRUE(wait_until([&] { return toggle_item()->text() == "Салгах"; }));
  EXPECT_TRUE(state->lock_state()->connected);
  EXPECT_TRUE(desktop->window_calls().empty());
}

TEST_F(StartUp, ToggleWithoutAServerReportsExpiredAndBringsTheWindowToTheFront) {
  set_up();
  on_menu_event(app, "toggle");
  ASSERT_TRUE(wait_until([&] { return desktop->window_calls().size() == kShown.size(); }));
  EXPECT_EQ(desktop->window_calls(), kShown);
  const auto events = desktop->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (testing::RecordedEvent{"error", "\"expired\""}));
}

TEST_F(StartUp, OnlyTheExitEventStopsAndThenNoCoreStarts) {
  set_up();
  connect();
  const long core = core_id();
  handle_run_event(app, RunEvent::ready);
  handle_run_event(app, RunEvent::exit_requested);
  EXPECT_TRUE(testing::process_alive(core));
  EXPECT_TRUE(state->lock_state()->connected);

  handle_run_event(app, RunEvent::exit);
  EXPECT_FALSE(testing::process_alive(core));
  EXPECT_FALSE(state->lock_state()->connected);
  const auto late = connect_blocking(app.app());
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(core_id(), 0) << "a connect after the exit's stop would outlive the program";
}

// Sets or clears the flag that forbids adding, removing or renaming entries of `folder`
// (chattr +i), which binds root too; false where the file system has no such flag.
bool set_immutable(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Signing out on a full disk: the file cannot be replaced, yet the token must leave the
// disk, or the next start signs the user back in. Where the folder also keeps its files,
// the file is emptied instead.
TEST_F(StartUp, ASignOutThatCannotSaveStillTakesTheTokenOffTheDisk) {
  const std::string token = "SignedOutToken7788";
  const auto new_start = [&] {
    auto fresh = std::make_shared<AppState>();
    return DesktopApp{fresh, std::make_shared<FakeDesktop>(fresh, data_folder())};
  };
  for (const bool folder_keeps_its_files : {false, true}) {
    SCOPED_TRACE(folder_keeps_its_files ? "the folder keeps its files" : "a full disk");
    Settings settings;
    settings.token = token;
    settings.server = testing::sample_server();
    settings.lang = "en";
    settings.mode = Mode::proxy;
    write_settings(settings);
    std::optional<testing::FullDisk> disk(std::in_place, data_folder());
    if (disk->unavailable()) GTEST_SKIP() << *disk->unavailable();

    {
      const DesktopApp first = new_start();
      ASSERT_TRUE(setup_app(first).ok());
      ASSERT_EQ(first.state->lock_state()->settings.token, token);
      if (folder_keeps_its_files) {
        ASSERT_TRUE(set_immutable(data_folder(), true));
      }
      const testing::Answer answer = testing::call_and_wait(first.app(), "sign_out");
      EXPECT_EQ(answer.payload,
                R"({"signed_in":false,"active":false,"expires_at":null,"connected":false,"mode":"proxy","lang":"en"})");
      on_menu_event(first, "quit");
      handle_run_event(first, RunEvent::exit);
      if (folder_keeps_its_files) {
        ASSERT_TRUE(set_immutable(data_folder(), false));
      }
    }
    ASSERT_TRUE(disk->free_space());

    const DesktopApp next = new_start();
    ASSERT_TRUE(setup_app(next).ok());
    EXPECT_EQ(testing::call_and_wait(next.app(), "get_state").payload.find("\"signed_in\":true"), std::string::npos);
    EXPECT_EQ(next.state->lock_state()->settings.token, std::nullopt);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_folder())) {
      EXPECT_EQ(testing::read_file(entry.path()).find(token), std::string::npos) << entry.path();
    }
    disk.reset();
  }
}

}  // namespace
}  // namespace twvpn_desktop
