// The part of the WHATWG URL Standard that server links need: URLs of a scheme that is
// not special ("vless:" and the like) with an authority, their opaque host, and
// application/x-www-form-urlencoded queries. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twvpn_desktop {

// The parts of a parsed URL in their serialised form, as a browser's URL object gives
// them (username and query keep their percent-escapes).
struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;  // opaque host, or an IPv6 address in brackets; may be empty
  std::optional<std::uint16_t> port;
  std::optional<std::string> query;  // without the "?"
};

// Appends `c`, as "%XX" when `in_set(byte)` says its byte belongs to the percent-encode
// set in use.
template <class InSet>
void append_percent_encoded(std::string& out, char c, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  if (!in_set(byte)) {
    out.push_back(c);
    return;
  }
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Parses `input` by the basic URL parser, without a base. Only inputs whose scheme is
// not special and that continue with "//" are taken; others, and every input the
// standard rejects, give nothing.
std::optional<ParsedUrl> parse_url(std::string_view input);

// Name-value pairs of a form-urlencoded text: "+" as space, percent-escapes decoded,
// bytes read as UTF-8 with U+FFFD for invalid sequences, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace twvpn_desktop
