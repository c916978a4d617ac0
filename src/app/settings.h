// The settings file: "settings.json" in the program's data folder. Loading never fails;
// callers hold the state lock around save_settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "app/records.h"
#include "app/state.h"

namespace twvpn_desktop {

struct LoadedSettings {
  Settings settings;
  std::filesystem::path path;
};

// The value of `lang` when the file has no such key.
std::string default_lang();

// Reads "settings.json" from `data_folder`; anything missing, unreadable or invalid gives
// the empty record.
LoadedSettings load_settings(const std::filesystem::path& data_folder);

// Writes `settings` to `settings_path`, creating its folder first. True when the file now
// holds them; false when nothing could be written (no path yet, a full disk, a file held
// open elsewhere), the file then keeping what it held. Only the connect's copy of the
// user's proxy depends on it; every other caller goes on regardless.
bool save_settings(const StateFields& state);

// For a save that failed when what the file holds must not stay (the token after a
// sign-out): removes the file, read-only or not, or empties it when it cannot be removed.
// The next start reads either as the empty record.
void erase_settings_file(const StateFields& state);

// The file's exact text, and the reading of one; exposed for tests and benchmarks.
std::string serialize_settings(const Settings& settings);
std::optional<Settings> parse_settings(std::string_view bytes);

std::optional<Vless> read_vless_json(const JsonNode& node);
std::optional<Saved> read_saved_json(const JsonNode& node);
std::optional<Mode> read_mode_json(const JsonNode& node);

}  // namespace twvpn_desktop
