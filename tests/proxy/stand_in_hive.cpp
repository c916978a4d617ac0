// The stand-in hive: HKEY_CURRENT_USER as one JSON file in the user's configuration
// folder. Every call reads the file and every change replaces it atomically, so separate
// processes (the program and its tests) see one registry, as they would on Windows. Like
// the registry, it leaves flushing to the system: a killed process loses nothing, only a
// power cut can lose the newest writes.
#include "proxy/stand_in_hive.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/linux/replace_file.h"

namespace twvpn_desktop::platform {
namespace {

using nlohmann::json;

constexpr long kErrorRegistryCorrupt = 1015;  // ERROR_REGISTRY_CORRUPT
constexpr long kErrorKeyDeleted = 1018;       // ERROR_KEY_DELETED

// Within this process the read-change-write of the file must not interleave.
std::mutex& hive_mutex() {
  static std::mutex mutex;
  return mutex;
}

json fresh_hive() {
  json hive = {{"keys", json::object()}, {"internet_options", json::array()}};
  hive["keys"][std::string(stand_in_hive::kInternetSettingsKey)] = {
      {"writable", true}, {"values", json::object()}, {"write_errors", json::object()}};
  return hive;
}

// Registry names compare without regard to ASCII letter case.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The member of `object` whose name matches `name`, or nullptr.
json* find_named(json& object, std::string_view name) {
  for (auto& [key, value] : object.items()) {
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

std::string erase_named(json& object, std::string_view name) {
  for (auto& [key, value] : object.items()) {
    if (same_name(key, name)) {
      std::string found = key;
      object.erase(found);
      return found;
    }
  }
  return {};
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int byte = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      byte <<= 4;
      if (c >= '0' && c <= '9') byte |= c - '0';
      else if (c >= 'a' && c <= 'f') byte |= c - 'a' + 10;
      else return std::nullopt;
    }
    out += static_cast<char>(byte);
  }
  return out;
}

// The hive as it stands; nothing when the file exists but cannot be read or understood.
std::optional<json> load_hive() {
  const auto path = stand_in_hive::file_path();
  if (!path) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::exists(*path, error)) {
    if (error) return std::nullopt;
    return fresh_hive();
  }
  const auto bytes = read_whole_file(*path);
  if (!bytes) return std::nullopt;
  json hive = json::parse(*bytes, nullptr, false);
  if (!hive.is_object() || !hive["keys"].is_object() || !hive["internet_options"].is_array()) {
    return std::nullopt;
  }
  return hive;
}

bool store_hive(const json& hive) {
  const auto path = stand_in_hive::file_path();
  if (!path) return false;
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  return replace_file(*path, hive.dump(2), Flush::cache_only);
}

// Loads the hive, lets `change` edit it and writes it back when `change` says so.
template <class Change>
bool change_hive(Change change) {
  std::lock_guard lock(hive_mutex());
  auto hive = load_hive();
  if (!hive || !change(*hive)) return false;
  return store_hive(*hive);
}

}  // namespace

struct RegistryKey::Handle {
  std::string subkey;
};

RegistryKey::RegistryKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

SysResult<RegistryKey> RegistryKey::open_current_user(std::string_view subkey) {
  std::lock_guard lock(hive_mutex());
  auto hive = load_hive();
  if (!hive) return SysResult<RegistryKey>::failure(kErrorRegistryCorrupt);
  for (auto& [name, key] : (*hive)["keys"].items()) {
    if (!same_name(name, subkey)) continue;
    if (!key.value("writable", true)) return SysResult<RegistryKey>::failure(kErrorAccessDenied);
    return RegistryKey(std::make_unique<Handle>(Handle{name}));
  }
  return SysResult<RegistryKey>::failure(kErrorFileNotFound);
}

SysResult<RegistryValue> RegistryKey::query(std::string_view name) const {
  std::lock_guard lock(hive_mutex());
  auto hive = load_hive();
  if (!hive) return SysResult<RegistryValue>::failure(kErrorRegistryCorrupt);
  json* key = find_named((*hive)["keys"], handle_->subkey);
  if (!key) return SysResult<RegistryValue>::failure(kErrorKeyDeleted);
  json* value = find_named((*key)["values"], name);
  if (!value) return SysResult<RegistryValue>::failure(kErrorFileNotFound);
  const auto data = from_hex(value->value("data", std::string()));
  if (!data) return SysResult<RegistryValue>::failure(kErrorRegistryCorrupt);
  return RegistryValue{static_cast<RegistryType>(value->value("type", 0u)), *data};
}

SysStatus RegistryKey::set(std::string_view name, const RegistryValue& value) {
  long error = 0;
  const bool stored = change_hive([&](json& hive) {
    json* key = find_named(hive["keys"], handle_->subkey);
    if (!key) {
      error = kErrorKeyDeleted;
      return false;
    }
    if (json* code = find_named((*key)["write_errors"], name)) {
      error = code->get<long>();
      return false;
    }
    // Replacing a value keeps the name as first written, as the registry does.
    std::string stored_name = erase_named((*key)["values"], name);
    if (stored_name.empty()) stored_name = name;
    (*key)["values"][stored_name] = {{"type", static_cast<std::uint32_t>(value.type)},
                                     {"data", to_hex(value.data)}};
    return true;
  });
  if (stored) return Done{};
  return SysStatus::failure(error != 0 ? error : kErrorRegistryCorrupt);
}

void internet_set_option(std::uint32_t option) {
  // Nothing on this desktop listens; the record lets tests see what was sent, in order.
  change_hive([&](json& hive) {
    hive["internet_options"].push_back(option);
    return true;
  });
}

namespace stand_in_hive {

std::optional<std::filesystem::path> file_path() {
  const auto folder = roaming_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "stand-in-registry" / "HKEY_CURRENT_USER.json";
}

bool create_key(std::string_view subkey) {
  return change_hive([&](json& hive) {
    if (!find_named(hive["keys"], subkey)) {
      hive["keys"][std::string(subkey)] = {
          {"writable", true}, {"values", json::object()}, {"write_errors", json::object()}};
    }
    return true;
  });
}

bool remove_key(std::string_view subkey) {
  return change_hive([&](json& hive) {
    erase_named(hive["keys"], subkey);
    return true;
  });
}

bool set_key_writable(std::string_view subkey, bool writable) {
  return change_hive([&](json& hive) {
    json* key = find_named(hive["keys"], subkey);
    if (!key) return false;
    (*key)["writable"] = writable;
    return true;
  });
}

bool set_value_write_error(std::string_view subkey, std::string_view name, long code) {
  return change_hive([&](json& hive) {
    json* key = find_named(hive["keys"], subkey);
    if (!key) return false;
    erase_named((*key)["write_errors"], name);
    if (code != 0) (*key)["write_errors"][std::string(name)] = code;
    return true;
  });
}

bool remove_value(std::string_view subkey, std::string_view name) {
  return change_hive([&](json& hive) {
    json* key = find_named(hive["keys"], subkey);
    if (!key) return false;
    erase_named((*key)["values"], name);
    return true;
  });
}

std::vector<std::uint32_t> internet_options() {
  std::lock_guard lock(hive_mutex());
  const auto hive = load_hive();
  if (!hive) return {};
  return (*hive)["internet_options"].get<std::vector<std::uint32_t>>();
}

}  // namespace stand_in_hive

}  // namespace twvpn_desktop::platform
