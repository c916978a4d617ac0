// Built into a folder with no core beside it.
#include <gtest/gtest.h>

#include "core/connect.h"
#include "support/core_fixture.h"

namespace twvpn_desktop {
namespace {

TEST(CoreMissing, ConnectAnswersCoreMissingAndKeepsTheConnection) {
  testing::TestApp test_app;
  const testing::TempDir dir;
  auto running = platform::ChildProcess::start(STAND_IN_CORE, {"run", "-c", "stdin", "-D", dir.path().string()});
  ASSERT_TRUE(running);
  running->take_stdin()->write(*serialize_core_config(build_core_config(testing::sample_server(), Mode::tun)));
  const long id = running->id();
  {
    auto state = test_app.state->lock_state();
    state->settings.server = testing::sample_server();
    state->core = std::move(running);
    state->connected = true;
  }
  const auto result = connect_blocking(test_app.app());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "core_missing");
  auto state = test_app.state->lock_state();
  EXPECT_TRUE(state->connected);
  ASSERT_TRUE(state->core);
  EXPECT_EQ(state->core->id(), id);
  EXPECT_EQ(state->core->poll(), platform::ProcessStatus::running);
}

}  // namespace
}  // namespace twvpn_desktop
