// The waits before the page is loaded again after its web process ended: doubling while it
// keeps failing, never longer than a minute, from the start again after a calm minute.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "shell/reload_backoff.h"

namespace twvpn_desktop::platform {
namespace {

TEST(ReloadBackoff, DoublesWhileFailingAndStartsOverWhenCalm) {
  struct Case {
    const char* what;
    std::optional<milliseconds> previous;
    milliseconds ran_for;
    milliseconds delay;
    bool failing_again;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"first failure", std::nullopt, seconds(0), seconds(1), false},
      {"first failure after a long run", std::nullopt, seconds(3600), seconds(1), false},
      {"second at once", seconds(1), milliseconds(0), seconds(2), true},
      {"third", seconds(2), milliseconds(300), seconds(4), true},
      {"fourth", seconds(4), seconds(5), seconds(8), true},
      {"below the cap", seconds(16), seconds(1), seconds(32), true},
      {"reaches the cap", seconds(32), seconds(1), seconds(60), true},
      {"stays at the cap", seconds(60), seconds(1), seconds(60), true},
      {"just short of calm", seconds(8), milliseconds(59'999), seconds(16), true},
      {"calm for a minute", seconds(8), seconds(60), seconds(1), false},
      {"calm at the cap", seconds(60), seconds(61), seconds(1), false},
  };
  for (const Case& c : cases) {
    const ReloadPlan plan = plan_reload(c.previous, c.ran_for);
    EXPECT_EQ(plan.delay, c.delay) << c.what;
    EXPECT_EQ(plan.failing_again, c.failing_again) << c.what;
  }
}

// Failures one after another, each at once: the waits run 1, 2, 4 ... and stay at 60 s.
TEST(ReloadBackoff, ARunOfFailuresLevelsOffAtAMinute) {
  std::optional<milliseconds> previous;
  std::vector<long long> waits;
  for (int failure = 0; failure < 9; ++failure) {
    previous = plan_reload(previous, milliseconds(0)).delay;
    waits.push_back(previous->count() / 1000);
  }
  EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace
}  // namespace twvpn_desktop::platform
