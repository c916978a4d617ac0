// The system proxy on Windows: the WinINet values under HKEY_CURRENT_USER, then the
// WinINet notifications.
#include "proxy/registry_proxy.h"

#include <cstdint>
#include <vector>

#include "proxy/proxy.h"

namespace twvpn_desktop {
namespace {

using platform::RegistryType;
using platform::RegistryValue;
using platform::SysResult;
using platform::SysStatus;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-8 to code points; an invalid sequence becomes U+FFFD (texts from the settings file
// are valid already, so this only keeps a bad byte from breaking the write).
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    if (valid && ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                  (length == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
      valid = false;
    }
    if (valid) {
      out.push_back(c);
      i += static_cast<std::size_t>(length);
    } else {
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

RegistryValue dword_value(std::uint32_t number) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((number >> shift) & 0xFF);
  return {RegistryType::dword, bytes};
}

std::uint32_t read_enable(const platform::RegistryKey& key) {
  const auto value = key.query("ProxyEnable");
  if (!value.ok() || value.value().data.size() != 4) return 0;
  const std::string& d = value.value().data;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  if (value.value().type == RegistryType::dword) {
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  }
  if (value.value().type == RegistryType::dword_big_endian) {
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  }
  return 0;
}

std::string read_text(const platform::RegistryKey& key, std::string_view name) {
  const auto value = key.query(name);
  if (!value.ok()) return {};
  const RegistryType type = value.value().type;
  if (type != RegistryType::sz && type != RegistryType::expand_sz && type != RegistryType::multi_sz) {
    return {};
  }
  return registry_text(value.value());
}

}  // namespace

std::string registry_text(const RegistryValue& value) {
  const std::string& data = value.data;
  std::vector<char16_t> units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          static_cast<unsigned char>(data[i + 1]) << 8));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    } else if (c == 0 && value.type == RegistryType::multi_sz) {
      c = '\n';
    }
    append_utf8(out, c);
  }
  return out;
}

std::string registry_sz_bytes(std::string_view utf8) {
  std::string out;
  const auto put = [&](char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (char32_t c : decode_utf8(utf8)) {
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  put(0);
  return out;
}

SysResult<platform::RegistryKey> open_internet_settings() {
  return platform::RegistryKey::open_current_user(kInternetSettingsKey);
}

SysResult<Saved> read_proxy() {
  const auto key = open_internet_settings();
  if (!key.ok()) return SysResult<Saved>::failure(key.error());
  return Saved{read_enable(key.value()), read_text(key.value(), "ProxyServer"),
               read_text(key.value(), "ProxyOverride")};
}

SysStatus write_proxy(const Saved& saved) {
  auto key = open_internet_settings();
  if (!key.ok()) return SysStatus::failure(key.error());
  const RegistryValue values[] = {
      dword_value(saved.enable),
      {RegistryType::sz, registry_sz_bytes(saved.server)},
      {RegistryType::sz, registry_sz_bytes(saved.bypass)},
  };
  const std::string_view names[] = {"ProxyEnable", "ProxyServer", "ProxyOverride"};
  for (int i = 0; i < 3; ++i) {
    const auto written = key.value().set(names[i], values[i]);
    if (!written.ok()) return written;
  }
  platform::internet_set_option(platform::kInternetOptionSettingsChanged);
  platform::internet_set_option(platform::kInternetOptionRefresh);
  return platform::Done{};
}

SysStatus restore_proxy(const Saved& saved) {
  const auto current = read_proxy();
  if (!current.ok()) return SysStatus::failure(current.error());
  if (!is_own_proxy_setting(current.value())) return platform::Done{};
  return write_proxy(saved);
}

}  // namespace twvpn_desktop
