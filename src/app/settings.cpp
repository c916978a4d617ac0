#include "app/settings.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/files.h"

namespace twvpn_desktop {
namespace {

using Kind = JsonNode::Kind;

std::optional<std::string> read_string(const JsonNode* node) {
  if (!node || node->kind != Kind::string) return std::nullopt;
  return node->text;
}

// Reads an optional field: absent and null give `nothing`; a value must satisfy `read`.
// The outer optional is empty when the value is unfit.
template <class T, class Read>
std::optional<std::optional<T>> read_nullable(const JsonNode* node, Read read) {
  if (!node || node->kind == Kind::null) return std::optional<T>{};
  auto value = read(*node);
  if (!value) return std::nullopt;
  return std::optional<T>{std::move(*value)};
}

nlohmann::ordered_json vless_json(const Vless& server) {
  return {{"uuid", server.uuid},   {"host", server.host},
          {"port", server.port},   {"flow", server.flow},
          {"sni", server.sni},     {"fingerprint", server.fingerprint},
          {"public_key", server.public_key}, {"short_id", server.short_id}};
}

nlohmann::ordered_json saved_json(const Saved& saved) {
  return {{"enable", saved.enable}, {"server", saved.server}, {"bypass", saved.bypass}};
}

}  // namespace

std::string default_lang() { return "mn"; }

std::optional<Mode> read_mode_json(const JsonNode& node) {
  const auto from_name = [](std::string_view name) -> std::optional<Mode> {
    if (name == "tun") return Mode::tun;
    if (name == "proxy") return Mode::proxy;
    return std::nullopt;
  };
  if (node.kind == Kind::string) return from_name(node.text);
  // The tagged form {"proxy": null} names the same value.
  if (node.kind == Kind::object && node.members.size() == 1 &&
      node.members[0].value.kind == Kind::null) {
    return from_name(node.members[0].name);
  }
  return std::nullopt;
}

std::optional<Vless> read_vless_json(const JsonNode& node) {
  const auto fields = RecordFields::read(
      node, {"uuid", "host", "port", "flow", "sni", "fingerprint", "public_key", "short_id"});
  if (!fields) return std::nullopt;
  const JsonNode* port = fields->get("port");
  const auto port_value = port ? port->integer_in(0, 65535) : std::nullopt;
  auto uuid = read_string(fields->get("uuid"));
  auto host = read_string(fields->get("host"));
  auto flow = read_string(fields->get("flow"));
  auto sni = read_string(fields->get("sni"));
  auto fingerprint = read_string(fields->get("fingerprint"));
  auto public_key = read_string(fields->get("public_key"));
  auto short_id = read_string(fields->get("short_id"));
  if (!port_value || !uuid || !host || !flow || !sni || !fingerprint || !public_key || !short_id) {
    return std::nullopt;
  }
  return Vless{std::move(*uuid), std::move(*host), static_cast<std::uint16_t>(*port_value),
               std::move(*flow), std::move(*sni), std::move(*fingerprint),
               std::move(*public_key), std::move(*short_id)};
}

std::optional<Saved> read_saved_json(const JsonNode& node) {
  const auto fields = RecordFields::read(node, {"enable", "server", "bypass"});
  if (!fields) return std::nullopt;
  const JsonNode* enable = fields->get("enable");
  const auto enable_value =
      enable ? enable->integer_in(0, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
  auto server = read_string(fields->get("server"));
  auto bypass = read_string(fields->get("bypass"));
  if (!enable_value || !server || !bypass) return std::nullopt;
  return Saved{static_cast<std::uint32_t>(*enable_value), std::move(*server), std::move(*bypass)};
}

std::optional<Settings> parse_settings(std::string_view bytes) {
  const auto root = parse_json_strict(bytes);
  if (!root) return std::nullopt;
  const auto fields = RecordFields::read(
      *root, {"token", "server", "expires_at", "mode", "lang", "proxy_saved"});
  if (!fields) return std::nullopt;

  const auto token = read_nullable<std::string>(
      fields->get("token"), [](const JsonNode& n) { return read_string(&n); });
  const auto server = read_nullable<Vless>(fields->get("server"), read_vless_json);
  const auto expires_at = read_nullable<std::int64_t>(fields->get("expires_at"), [](const JsonNode& n) {
    return n.integer_in(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  });
  const auto proxy_saved = read_nullable<Saved>(fields->get("proxy_saved"), read_saved_json);
  if (!token || !server || !expires_at || !proxy_saved) return std::nullopt;

  Settings settings;
  settings.token = *token;
  settings.server = *server;
  settings.expires_at = *expires_at;
  settings.proxy_saved = *proxy_saved;

  // Unlike the optional fields, mode and lang refuse null. Only the object form can lack
  // a key, so only it takes the defaults.
  const JsonNode* mode = fields->get("mode");
  if (mode) {
    const auto value = read_mode_json(*mode);
    if (!value) return std::nullopt;
    settings.mode = *value;
  }
  const JsonNode* lang = fields->get("lang");
  if (lang) {
    auto value = read_string(lang);
    if (!value) return std::nullopt;
    settings.lang = std::move(*value);
  } else {
    settings.lang = default_lang();
  }
  return settings;
}

LoadedSettings load_settings(const std::filesystem::path& data_folder) {
  LoadedSettings loaded{Settings{}, data_folder / "settings.json"};
  if (const auto bytes = platform::read_whole_file(loaded.path)) {
    if (auto settings = parse_settings(*bytes)) loaded.settings = std::move(*settings);
  }
  return loaded;
}

std::string serialize_settings(const Settings& settings) {
  nlohmann::ordered_json json;
  json["token"] = settings.token ? nlohmann::ordered_json(*settings.token) : nullptr;
  json["server"] = settings.server ? vless_json(*settings.server) : nullptr;
  json["expires_at"] = settings.expires_at ? nlohmann::ordered_json(*settings.expires_at) : nullptr;
  json["mode"] = mode_name(settings.mode);
  json["lang"] = settings.lang;
  json["proxy_saved"] = settings.proxy_saved ? saved_json(*settings.proxy_saved) : nullptr;
  // Replacing invalid UTF-8 instead of throwing: a save must never fail its caller.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool save_settings(const StateFields& state) {
  // Before set-up there is no path yet, and nothing to write.
  if (state.settings_path.empty()) return false;
  std::error_code ignored;
  std::filesystem::create_directories(state.settings_path.parent_path(), ignored);
  return platform::replace_file_atomically(state.settings_path, serialize_settings(state.settings));
}

void erase_settings_file(const StateFields& state) {
  const std::filesystem::path& path = state.settings_path;
  if (path.empty()) return;
  std::error_code error;
  if (std::filesystem::remove(path, error) || !error) return;
  // Windows removes no read-only file.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, error);
  if (std::filesystem::remove(path, error) || !error) return;
  std::filesystem::resize_file(path, 0, error);
}

}  // namespace twvpn_desktop
