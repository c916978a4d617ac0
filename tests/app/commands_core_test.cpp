// The commands against the stand-in core: what the page's buttons do to a running
// connection, and to one that is still starting.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_fixture.h"
#include "app/settings.h"
#include "app/view.h"
#include "proxy/proxy.h"
#include "support/desktop_proxy.h"
#include "support/command_call.h"

namespace twvpn_desktop {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::call;
using testing::wait;
using testing::wait_until;

class CommandsWithCore : public testing::CoreTest {
 protected:
  bool connected() { return app.state->lock_state()->connected; }
  Settings saved_settings() { return load_settings(settings_path().parent_path()).settings; }
  size_t pushes() { return app_.shell->events_named("state").size(); }
};

TEST_F(CommandsWithCore, SetModeWhileConnectedReconnectsEvenWithTheSameMode) {
  ASSERT_TRUE(wait(call(app, "connect")).ok);
  const long first = core_id();
  const Answer answer = wait(call(app, "set_mode", {{"mode", "tun"}}));
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_TRUE(connected());
  EXPECT_NE(core_id(), first) << "a new core runs";
  EXPECT_FALSE(testing::process_alive(first)) << "the old one was stopped";
  EXPECT_EQ(app_.shell->events().back().payload, answer.payload) << "the reconnect pushed its view";
  EXPECT_EQ(saved_settings().mode, Mode::tun);
}

// The 1.2-second wait leaves the lock free: other calls run and see a core that is not
// yet marked connected.
TEST_F(CommandsWithCore, CallsDuringTheStartUpWait) {
  auto connecting = call(app, "connect");
  ASSERT_TRUE(wait_until([&] { return core_id() != 0; }));
  const long starting = core_id();

  const Answer state = wait(call(app, "get_state"));
  EXPECT_EQ(json::parse(state.payload)["connected"], false);

  const size_t before = pushes();
  const Answer mode = wait(call(app, "set_mode", {{"mode", "tun"}}));
  EXPECT_TRUE(mode.ok);
  EXPECT_EQ(json::parse(mode.payload)["connected"], false);
  EXPECT_EQ(pushes(), before + 1);
  EXPECT_EQ(core_id(), starting) << "the not-connected branch leaves the starting core alone";

  EXPECT_TRUE(wait(call(app, "disconnect")).ok);
  const Answer connect = wait(std::move(connecting));
  EXPECT_FALSE(connect.ok);
  EXPECT_EQ(json::parse(connect.payload).get<std::string>().rfind("core_failed:", 0), 0u) << connect.payload;
  EXPECT_FALSE(connected());
  EXPECT_EQ(core_id(), 0);
  EXPECT_FALSE(testing::process_alive(starting));
}

// The page's mode buttons pressed while a connect waits for the core: the connect ends in
// the mode chosen last, with the core running that mode's document and the system proxy to
// match. Binds the local proxy port; see the CTest resource lock.
struct ModeChange {
  const char* name;
  Mode from;
  std::vector<Mode> chosen;  // the page's set_mode calls during the wait, in order
};

void PrintTo(const ModeChange& change, std::ostream* out) { *out << change.name; }

class ModeChangeDuringConnect : public CommandsWithCore, public ::testing::WithParamInterface<ModeChange> {};

TEST_P(ModeChangeDuringConnect, ProxyPortTheConnectEndsInTheModeChosenLast) {
  const Saved user = testing::set_user_proxy(true, "corp.example", 3128);
  set_mode(GetParam().from);
  auto connecting = call(app, "connect");
  ASSERT_TRUE(wait_until([&] { return core_id() != 0; }));
  const long first = core_id();
  for (const Mode mode : GetParam().chosen) {
    const Answer answer = wait(call(app, "set_mode", {{"mode", std::string(mode_name(mode))}}));
    ASSERT_TRUE(answer.ok) << answer.payload;
    ASSERT_EQ(json::parse(answer.payload)["connected"], false) << "the change came during the wait";
  }
  const Mode last = GetParam().chosen.back();

  const Answer connect = wait(std::move(connecting));
  ASSERT_TRUE(connect.ok) << connect.payload;
  EXPECT_EQ(json::parse(connect.payload)["mode"].get<std::string>(), mode_name(last));
  EXPECT_EQ(json::parse(connect.payload)["connected"], true);
  EXPECT_EQ(app_.shell->events_named("state").back().payload, connect.payload);
  EXPECT_TRUE(connected());

  ASSERT_TRUE(wait_for_core_started());
  const json document = json::parse(testing::read_file(work_folder() / "received.json"));
  EXPECT_EQ(document["inbounds"][0]["type"].get<std::string>(), last == Mode::proxy ? "mixed" : "tun")
      << "the core runs the document of the mode the state shows";
  if (last != GetParam().from) {
    EXPECT_FALSE(testing::process_alive(first)) << "the core of the old mode is gone";
  }
  EXPECT_TRUE(testing::process_alive(core_id()));
  if (last == Mode::proxy) {
    EXPECT_EQ(read_proxy().value(), own_proxy_setting());
    EXPECT_TRUE(wait_for_local_proxy()) << "something listens where the system proxy points";
    EXPECT_EQ(saved_settings().proxy_saved, user);
  } else {
    EXPECT_EQ(read_proxy().value(), user) << "the system proxy is the user's own";
    EXPECT_EQ(saved_settings().proxy_saved, std::nullopt);
  }
  EXPECT_EQ(saved_settings().mode, last);

  EXPECT_TRUE(wait(call(app, "disconnect")).ok);
  EXPECT_EQ(read_proxy().value(), user);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModeChangeDuringConnect,
                         ::testing::Values(ModeChange{"TunToProxy", Mode::tun, {Mode::proxy}},
                                           ModeChange{"ProxyToTun", Mode::proxy, {Mode::tun}},
                                           ModeChange{"TunToProxyAndBack", Mode::tun, {Mode::proxy, Mode::tun}},
                                           ModeChange{"ProxyToTunAndBack", Mode::proxy, {Mode::tun, Mode::proxy}}),
                         [](const ::testing::TestParamInfo<ModeChange>& param) { return std::string(param.param.name); });

// The start in the new mode can find the subscription gone meanwhile; the core of the old
// mode must not stay behind, running while nothing shows it.
TEST_F(CommandsWithCore, AModeChangeDuringTheWaitThatMeetsAnExpiredSubscriptionLeavesNoCore) {
  auto connecting = call(app, "connect");
  ASSERT_TRUE(wait_until([&] { return core_id() != 0; }));
  const long first = core_id();
  app.state->lock_state()->settings.server.reset();  // as a refresh that found it expired
  const Answer mode = wait(call(app, "set_mode", {{"mode", "proxy"}}));
  ASSERT_EQ(json::parse(mode.payload)["connected"], false) << "the change came during the wait";

  EXPECT_EQ(wait(std::move(connecting)), (Answer{false, R"("expired")"}));
  EXPECT_EQ(core_id(), 0);
  EXPECT_FALSE(testing::process_alive(first));
  EXPECT_FALSE(connected());
}

TEST_F(CommandsWithCore, AConnectThatMeetsABrokenLockAnswersCoreFailed) {
  try {
    auto state = app.state->lock_state();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(wait(call(app, "connect")).payload, R"("core_failed")");
}

// Binds the local proxy port; see the CTest resource lock.
TEST_F(CommandsWithCore, ProxyPortSignOutPutsTheUsersProxyBackAndKeepsLanguageAndMode) {
  const Saved user = testing::set_user_proxy(true, "corp.example", 3128);
  ASSERT_TRUE(wait(call(app, "set_mode", {{"mode", "proxy"}})).ok);
  ASSERT_TRUE(wait(call(app, "connect")).ok);
  ASSERT_EQ(read_proxy().value(), own_proxy_setting());

  const Answer answer = wait(call(app, "sign_out"));
  EXPECT_EQ(answer.payload,
            R"({"signed_in":false,"active":false,"expires_at":null,"connected":false,"mode":"proxy","lang":"en"})");
  EXPECT_EQ(read_proxy().value(), user);
  Settings expected;
  expected.mode = Mode::proxy;
  expected.lang = "en";
  EXPECT_EQ(saved_settings(), expected);
  EXPECT_EQ(core_id(), 0);
}

}  // namespace
}  // namespace twvpn_desktop
