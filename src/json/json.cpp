#include "json/json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace twvpn_desktop {
namespace {

// Builds a JsonNode tree from the parser's events. nlohmann's parser does the lexing,
// UTF-8 validation and number classification; this keeps what its DOM would lose.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonNode root;

  bool null() override { return add(JsonNode{}); }
  bool boolean(bool value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::boolean;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::integer;
    node.integer = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonNode node;
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
      node.kind = JsonNode::Kind::integer;
      node.integer = static_cast<std::int64_t>(value);
    } else {
      node.kind = JsonNode::Kind::unsigned_integer;
      node.unsigned_integer = value;
    }
    return add(std::move(node));
  }
  bool number_float(number_float_t, const string_t&) override {
    JsonNode node;
    node.kind = JsonNode::Kind::fraction;
    return add(std::move(node));
  }
  bool string(string_t& value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::string;
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonNode node;
    node.kind = JsonNode::Kind::object;
    return open(std::move(node));
  }
  bool key(string_t& value) override {
    stack_.back()->members.push_back(JsonMember{std::move(value), JsonNode{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonNode node;
    node.kind = JsonNode::Kind::array;
    return open(std::move(node));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Where the next value goes: the root, an array's new item or an object's last key.
  JsonNode* slot() {
    if (stack_.empty()) return &root;
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonNode::Kind::array) return &parent->items.emplace_back();
    return &parent->members.back().value;
  }
  bool add(JsonNode node) {
    *slot() = std::move(node);
    return true;
  }
  bool open(JsonNode node) {
    // Deeper documents are refused rather than risk the stack when the tree is freed.
    if (stack_.size() >= kMaxDepth) return false;
    JsonNode* target = slot();
    *target = std::move(node);
    stack_.push_back(target);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  static constexpr std::size_t kMaxDepth = 128;

  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<JsonNode*> stack_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// nlohmann's parser refuses a number beyond a double's range (1e400, 400 digits) outright,
// though it is valid JSON, and a fraction keeps no value here anyway. Gives the text with
// every number that might be that large (one with an exponent, or with more integer digits
// than the 20 of a 64-bit integer) rewritten as 0e0 after its sign, or nothing when there
// is none; strings are left alone. The sign stays and an exponent ends the new number, so
// what stands before or after it makes the text valid or invalid as before.
std::optional<std::string> shrink_large_numbers(std::string_view bytes) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  const auto digits_from = [&](std::size_t at) {
    while (at < bytes.size() && is_digit(bytes[at])) ++at;
    return at;
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '"') {
      // The byte after a backslash never ends the string.
      for (++i; i < bytes.size() && bytes[i] != '"'; ++i) {
        if (bytes[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (bytes[i] != '-' && !is_digit(bytes[i])) {
      ++i;
      continue;
    }
    // The longest number that JSON's grammar allows from here.
    if (bytes[i] == '-') ++i;
    if (i == bytes.size() || !is_digit(bytes[i])) continue;
    const std::size_t integer_start = i;
    i = bytes[i] == '0' ? i + 1 : digits_from(i);
    const std::size_t integer_digits = i - integer_start;
    if (i + 1 < bytes.size() && bytes[i] == '.' && is_digit(bytes[i + 1])) i = digits_from(i + 1);
    bool exponent = false;
    if (i < bytes.size() && (bytes[i] == 'e' || bytes[i] == 'E')) {
      std::size_t at = i + 1;
      if (at < bytes.size() && (bytes[at] == '+' || bytes[at] == '-')) ++at;
      if (at < bytes.size() && is_digit(bytes[at])) {
        i = digits_from(at);
        exponent = true;
      }
    }
    if (!exponent && integer_digits <= 20) continue;
    if (!out) out.emplace();
    out->append(bytes.substr(copied, integer_start - copied));
    out->append("0e0");
    copied = i;
  }
  if (out) out->append(bytes.substr(copied));
  return out;
}

}  // namespace

std::optional<std::int64_t> JsonNode::integer_in(std::int64_t low, std::int64_t high) const {
  if (kind != Kind::integer || integer < low || integer > high) return std::nullopt;
  return integer;
}

std::optional<JsonNode> parse_json_strict(std::string_view bytes) {
  // The parser would skip a byte-order mark silently; a file that starts with one is
  // not a JSON text for us.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A raw NUL is never valid JSON text (inside a string it must be escaped), but the
  // parser takes it for the end of input and would accept whatever follows.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> shrunk = shrink_large_numbers(bytes);
  if (shrunk) bytes = *shrunk;
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain_from = 0;  // runs of bytes that need no escape are copied in one go
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, plain_from);
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::optional<RecordFields> RecordFields::read(const JsonNode& node,
                                               std::vector<std::string_view> names) {
  RecordFields fields;
  fields.values_.assign(names.size(), nullptr);
  if (node.kind == JsonNode::Kind::array) {
    if (node.items.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) fields.values_[i] = &node.items[i];
  } else if (node.kind == JsonNode::Kind::object) {
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, value] : node.members) {
      if (!seen.insert(key).second) return std::nullopt;
      const auto known = std::find(names.begin(), names.end(), key);
      if (known != names.end()) fields.values_[known - names.begin()] = &value;
    }
  } else {
    return std::nullopt;
  }
  fields.names_ = std::move(names);
  return fields;
}

const JsonNode* RecordFields::get(std::string_view name) const {
  const auto known = std::find(names_.begin(), names_.end(), name);
  return known == names_.end() ? nullptr : values_[known - names_.begin()];
}

}  // namespace twvpn_desktop
