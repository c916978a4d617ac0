// Strict JSON reading into a small tree that keeps every member as written (repeated
// keys included, integers apart from fractions), and JSON string escaping for our
// hand-written documents. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twvpn_desktop {

struct JsonMember;

struct JsonNode {
  enum class Kind { null, boolean, integer, unsigned_integer, fraction, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;            // Kind::integer: a value that fits in 64 signed bits
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer: above the signed range
  // Kind::fraction: any other number, however large; its value is not kept.
  std::string text;                    // Kind::string
  std::vector<JsonNode> items;         // Kind::array
  // A vector may name a type that is complete only later; a pair may not, so the members
  // are a struct of our own.
  std::vector<JsonMember> members;  // Kind::object, in order

  // The integer value if this is an integer within [low, high].
  std::optional<std::int64_t> integer_in(std::int64_t low, std::int64_t high) const;
};

struct JsonMember {
  std::string name;
  JsonNode value;
};

// One JSON value with only space, tab, line feed or carriage return around it. A
// byte-order mark, a syntax error, invalid UTF-8, a NUL byte or trailing text give
// nothing.
std::optional<JsonNode> parse_json_strict(std::string_view bytes);

// Appends `text` as a JSON string: the quotation mark and backslash escaped, control
// characters as \b \t \n \f \r or \u00xx (lower-case), everything else as it is.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// Members of a record object, by name, each allowed once. Used by the readers that
// take a record either as an object or as an array of its fields in order.
class RecordFields {
 public:
  // Fails (nullopt) when the node is neither an object nor an array of exactly
  // `names.size()` items, or when an object repeats a key.
  static std::optional<RecordFields> read(const JsonNode& node, std::vector<std::string_view> names);

  // The field's value, or nullptr when an object lacks it.
  const JsonNode* get(std::string_view name) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const JsonNode*> values_;
};

}  // namespace twvpn_desktop
