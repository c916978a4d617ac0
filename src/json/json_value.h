// A small JSON value for documents we generate: object members kept in ascending byte
// order of their keys whatever order they are added in, written compactly. Built for
// speed: keys and constant texts are views of string literals, so only the texts that
// come from data are copied. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace twvpn_desktop {

class JsonValue {
 public:
  // A constant text written as it is: the literal outlives every value made from it and
  // holds nothing that JSON would escape. The same holds for keys.
  struct Literal {
    std::string_view text;
  };
  using Member = std::pair<std::string_view, JsonValue>;  // keys are literals too
  using Array = std::vector<JsonValue>;
  using Object = std::vector<Member>;

  JsonValue(bool value) : value_(value) {}
  JsonValue(std::uint64_t value) : value_(value) {}
  JsonValue(int value) : value_(std::int64_t{value}) {}
  JsonValue(const char* literal) : value_(Literal{literal}) {}
  // Copies the text: the value owns it.
  static JsonValue text(std::string_view owned) { return JsonValue(std::string(owned)); }

  template <class... Members>
  static JsonValue object(Members&&... members) {
    Object object;
    object.reserve(sizeof...(members));
    (object.emplace_back(std::forward<Members>(members)), ...);
    return JsonValue(std::move(object));
  }
  template <class... Items>
  static JsonValue array(Items&&... items) {
    Array array;
    array.reserve(sizeof...(items));
    (array.emplace_back(std::forward<Items>(items)), ...);
    return JsonValue(std::move(array));
  }

  // The member's value, or nullptr; for objects only.
  const JsonValue* find(std::string_view key) const;
  const Array* as_array() const { return std::get_if<Array>(&value_); }

  // Compact form: no white space, "/" and non-ASCII written as they are. Nothing when a
  // text is not valid UTF-8.
  std::optional<std::string> serialize() const;

 private:
  explicit JsonValue(std::string owned) : value_(std::move(owned)) {}
  explicit JsonValue(Array array) : value_(std::move(array)) {}
  explicit JsonValue(Object object);

  bool write(std::string& out) const;

  std::variant<bool, std::int64_t, std::uint64_t, Literal, std::string, Array, Object> value_;
};

}  // namespace twvpn_desktop
