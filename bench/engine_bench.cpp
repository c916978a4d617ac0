// Benchmarks of the engine's hot paths: the core document, and loading and saving the
// settings file.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/config.h"
#include "app/settings.h"

namespace twvpn_desktop {
namespace {

// Fills every field the settings file carries (token, server, expiry time, language), so the save
// and load benchmarks work on a full record rather than on defaults.
Settings sample_settings() {
  Settings settings;
  settings.token = "AbC123def456GhI789";
  settings.server = Vless{"8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50", "vpn.example.mn", 443,
                          "xtls-rprx-vision", "www.example.com", "chrome",
                          "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "6ba85179e30d4fc2"};
  settings.expires_at = 1'900'000'000;
  settings.lang = "mn";
  return settings;
}

// The server is copied out once before the loop, so each iteration times only building the
// tun-mode core document and serializing it. DoNotOptimize keeps the unused bytes from being
// optimized away.
void BM_BuildAndSerializeCoreConfig(benchmark::State& state) {
  const Vless server = *sample_settings().server;
  for (auto _ : state) {
    auto bytes = serialize_core_config(build_core_config(server, Mode::tun));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BuildAndSerializeCoreConfig);

// Every call returns the same fixed folder under the temporary directory and creates it if needed.
// Both settings benchmarks share it, so they read and write the same settings.json.
std::filesystem::path bench_folder() {
  const auto folder = std::filesystem::temp_directory_path() / "twvpn-bench";
  std::filesystem::create_directories(folder);
  return folder;
}

void BM_SaveSettings(benchmark::State& state) {
  StateFields fields;
  fields.settings = sample_settings();
  fields.settings_path = bench_folder() / "settings.json";
  for (auto _ : state) save_settings(fields);
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMicrosecond);

void BM_LoadSettings(benchmark::State& state) {
  StateFields fields;
  fields.settings = sample_settings();
  fields.settings_path = bench_folder() / "settings.json";
  // The file is saved once before timing, so every load reads an existing file. load_settings is
  // given the folder that holds settings.json, not the file's path.
  save_settings(fields);
  for (auto _ : state) {
    auto loaded = load_settings(bench_folder());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace twvpn_desktop
