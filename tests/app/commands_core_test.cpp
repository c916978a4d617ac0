// The commands against the stand-in core: what the page's buttons do to a running
// connection, and to one that is still starting.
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
