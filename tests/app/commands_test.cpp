#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "app/settings.h"
#include "app/view.h"
#include "support/command_call.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace twvpn_desktop {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::call;
using testing::RecordedEvent;
using testing::TempDir;
using testing::TestApp;
using testing::wait;

// Synchronous commands have answered by the time the dispatcher returns.
Answer answered_at_once(std::future<Answer> answered) {
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return answered.get();
}

class Commands : public ::testing::Test {
 protected:
  Commands() {
    auto state = test.state->lock_state();
    state->settings_path = dir.path() / "settings.json";
    state->settings.lang = "mn";
  }

  App app() const { return test.app(); }
  Settings saved_settings() const { return load_settings(dir.path()).settings; }
  bool file_written() const { return std::filesystem::exists(dir.path() / "settings.json"); }
  StateView view() const { return build_view(*test.state->lock_state()); }
  std::string view_json() const { return serialize_view(view()); }

  TempDir dir;
  TestApp test;
};

TEST_F(Commands, UnfitCallsAreRejectedAndChangeNothing) {
  struct Case {
    std::string name;
    json arguments;
    std::string rejection;
  };
  const Case cases[] = {
      {"Get_state", json::object(), R"("unknown command \"Get_state\"")"},
      {"get_state ", json::object(), R"("unknown command \"get_state \"")"},
      {"", json::object(), R"("unknown command \"\"")"},
      {"set_mode", json::object(), R"("command set_mode: argument \"mode\" is missing")"},
      {"set_mode", {{"mode", "TUN"}}, R"("command set_mode: argument \"mode\" must be \"tun\" or \"proxy\", not \"TUN\"")"},
      {"set_mode", {{"mode", nullptr}}, R"("command set_mode: argument \"mode\" must be \"tun\" or \"proxy\", not null")"},
      {"set_mode", {{"mode", {{"proxy", 1}}}},
       R"("command set_mode: argument \"mode\" must be \"tun\" or \"proxy\", not {\"proxy\":1}")"},
      {"set_lang", {{"language", "en"}}, R"("command set_lang: argument \"lang\" is missing")"},
      {"set_lang", {{"lang", 1}}, R"("command set_lang: argument \"lang\" must be a string, not number")"},
      {"sign_in", json::object(), R"("command sign_in: argument \"input\" is missing")"},
      {"sign_in", {{"input", json::array()}}, R"("command sign_in: argument \"input\" must be a string, not array")"},
      {"open_page", nullptr, R"("command open_page: argument \"page\" is missing")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answered_at_once(call(app(), c.name, c.arguments)), (Answer{false, c.rejection})) << c.name;
  }
  EXPECT_TRUE(test.shell->events().empty());
  EXPECT_TRUE(test.shell->opened_links().empty());
  EXPECT_FALSE(file_written());
  EXPECT_EQ(test.state->lock_state()->settings.mode, Mode::tun);
}

TEST_F(Commands, GetStateAnswersWithoutPushingOrSaving) {
  test.state->lock_state()->settings.token = "tok";
  EXPECT_EQ(answered_at_once(call(app(), "get_state")), (Answer{true, view_json()}));
  EXPECT_TRUE(view().signed_in);
  EXPECT_TRUE(test.shell->events().empty());
  EXPECT_FALSE(file_written());
}

TEST_F(Commands, SetLangStoresEnOrMnSavesAndPushes) {
  const std::pair<std::string, std::string> cases[] = {
      {"en", "en"}, {"mn", "mn"}, {"EN", "mn"}, {"", "mn"}, {"fr", "mn"}, {"en ", "mn"}};
  size_t pushes = 0;
  for (const auto& [argument, stored] : cases) {
    const Answer answer = answered_at_once(call(app(), "set_lang", {{"lang", argument}, {"extra", 1}}));
    EXPECT_EQ(answer, (Answer{true, view_json()})) << argument;
    EXPECT_EQ(saved_settings().lang, stored) << argument;
    EXPECT_EQ(test.shell->events_named("state").size(), ++pushes);
    EXPECT_EQ(test.shell->events().back().payload, answer.payload) << "the pushed view is the answer";
  }
}

TEST_F(Commands, SignOutKeepsOnlyLanguageAndMode) {
  {
    auto state = test.state->lock_state();
    state->settings.token = "AbCdEf123456";
    state->settings.server = Vless{"u", "h", 443, "", "s", "chrome", "p", ""};
    state->settings.expires_at = 99;
    state->settings.mode = Mode::proxy;
    state->settings.lang = "en";
  }
  EXPECT_EQ(answered_at_once(call(app(), "sign_out")),
            (Answer{true, R"({"signed_in":false,"active":false,"expires_at":null,"connected":false,"mode":"proxy","lang":"en"})"}));
  Settings expected;
  expected.mode = Mode::proxy;
  expected.lang = "en";
  EXPECT_EQ(saved_settings(), expected);
  EXPECT_EQ(test.shell->events_named("state").size(), 1u);
}

TEST_F(Commands, DisconnectWhileNotConnectedStillPushes) {
  EXPECT_EQ(answered_at_once(call(app(), "disconnect")), (Answer{true, view_json()}));
  EXPECT_EQ(test.shell->events(), (std::vector<RecordedEvent>{{"state", view_json()}}));
  EXPECT_FALSE(file_written()) << "nothing was saved to write back";
}

TEST_F(Commands, OpenPageOpensTheServicePages) {
  const std::string base = build::kServiceBase;
  struct Case {
    std::optional<std::string> token;
    std::string page;
    std::string address;
  };
  const Case cases[] = {
      {std::nullopt, "buy", base + "/#plans"},    {"AbCdEf123456", "buy", base + "/#plans"},
      {"AbCdEf123456", "account", base + "/k/AbCdEf123456"},
      {std::nullopt, "account", base},            {"AbCdEf123456", "Account", base},
      {"AbCdEf123456", "", base},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    test.state->lock_state()->settings.token = c.token;
    EXPECT_EQ(answered_at_once(call(app(), "open_page", {{"page", c.page}})), (Answer{true, "null"}));
    expected.push_back(c.address);
  }
  EXPECT_EQ(test.shell->opened_links(), expected);
  EXPECT_TRUE(test.shell->events().empty());
  EXPECT_FALSE(file_written());
}

TEST_F(Commands, RequestsThatNeedNothingFromOutsideFailEarly) {
  EXPECT_EQ(wait(call(app(), "refresh")), (Answer{false, R"("signed_out")"}));
  EXPECT_EQ(wait(call(app(), "sign_in", {{"input", "https://example.com/k/short"}})),
            (Answer{false, R"("bad_link")"}));
  EXPECT_EQ(wait(call(app(), "connect")), (Answer{false, R"("expired")"})) << "no server stored";
  EXPECT_TRUE(test.shell->events().empty());
  EXPECT_FALSE(file_written());
}

TEST_F(Commands, SetModeWhileNotConnectedStoresSavesAndPushes) {
  const Answer answer = wait(call(app(), "set_mode", {{"mode", "proxy"}}));
  EXPECT_EQ(answer, (Answer{true, view_json()}));
  EXPECT_EQ(view().mode, Mode::proxy);
  EXPECT_EQ(saved_settings().mode, Mode::proxy);
  EXPECT_EQ(test.shell->events(), (std::vector<RecordedEvent>{{"state", answer.payload}}));

  // The argument reads as the settings file's mode does, its tagged form included.
  EXPECT_TRUE(wait(call(app(), "set_mode", {{"mode", {{"tun", nullptr}}}})).ok);
  EXPECT_EQ(saved_settings().mode, Mode::tun);
}

TEST_F(Commands, SetModeWhoseReconnectFailsLeavesTheNewModeSavedAndPushesNothing) {
  {
    auto state = test.state->lock_state();
    state->connected = true;
    state->settings.server = Vless{"u", "h", 443, "", "s", "chrome", "p", ""};
    state->settings.expires_at = 1;  // long past
  }
  EXPECT_EQ(wait(call(app(), "set_mode", {{"mode", "proxy"}})), (Answer{false, R"("expired")"}));
  EXPECT_FALSE(view().connected);
  EXPECT_EQ(saved_settings().mode, Mode::proxy);
  EXPECT_TRUE(test.shell->events().empty());
}

}  // namespace
}  // namespace twvpn_desktop
