// The connect procedure against the stand-in core (installed as core/sing-box next to
// this program): the time it takes beyond its fixed 1.2-second start-up wait, i.e. the
// full stop, starting the core, writing its document, the start check, the registry
// work in "proxy" mode and the push. Each iteration ends with a stop, not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "core/connect.h"
#include "core/stop.h"

namespace twvpn_desktop {
namespace {

class QuietShell : public Shell {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
  void set_tray_tooltip(std::string_view) override {}
  void run_on_main_thread(std::function<void()> task) override { task(); }
  void open_link(std::string_view) override {}
};

constexpr auto kStartUpWait = std::chrono::milliseconds(1200);

void BM_ConnectBeyondTheWait(benchmark::State& bench, Mode mode) {
  // A folder of its own: other runs of this benchmark may be going on at the same time.
  std::random_device random;
  const auto home = std::filesystem::temp_directory_path() /
                    ("twvpn-connect-bench-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  App app{std::make_shared<AppState>(), std::make_shared<QuietShell>()};
  {
    auto state = app.state->lock_state();
    state->settings.token = "AbC123def456";
    state->settings.server = Vless{"8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50", "vpn.example.mn", 443,
                                   "xtls-rprx-vision", "www.example.com", "chrome",
                                   "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "6ba85179e30d4fc2"};
    state->settings.mode = mode;
    state->settings_path = home / "config" / "com.tarnwickel.vpn" / "settings.json";
  }
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = connect_blocking(app);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start - kStartUpWait;
    if (!result.ok()) {
      bench.SkipWithError(result.error().c_str());
      break;
    }
    bench.SetIterationTime(took.count());
    stop_core(*app.state->lock_state());
  }
  std::filesystem::remove_all(home);
}
BENCHMARK_CAPTURE(BM_ConnectBeyondTheWait, tun, Mode::tun)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectBeyondTheWait, proxy, Mode::proxy)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace twvpn_desktop
