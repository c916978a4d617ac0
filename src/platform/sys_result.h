// A value or the system's error code, for the facilities that report the operating
// system's own codes (Windows: the system error codes; Linux: errno values). Any thread.
#pragma once

#include <utility>
#include <variant>

namespace twvpn_desktop::platform {

// A value, or the system error code of the call that failed.
template <class T>
class SysResult {
 public:
  SysResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  static SysResult failure(long code) { return SysResult(code); }

  bool ok() const { return state_.index() == 0; }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  long error() const { return std::get<1>(state_); }

 private:
  explicit SysResult(long code) : state_(std::in_place_index<1>, code) {}
  std::variant<T, long> state_;
};

struct Done {};
using SysStatus = SysResult<Done>;

}  // namespace twvpn_desktop::platform
