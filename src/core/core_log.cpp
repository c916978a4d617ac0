#include "core/core_log.h"

namespace twvpn_desktop {

void CoreLog::add(std::string line) {
  auto lines = lines_.lock();
  while (lines->size() >= kCapacity) lines->pop_front();
  lines->push_back(std::move(line));
}

void CoreLog::clear() { lines_.lock()->clear(); }

std::vector<std::string> CoreLog::lines() const {
  auto lines = lines_.lock();
  return {lines->begin(), lines->end()};
}

std::optional<std::string> CoreLog::last_error() const {
  auto lines = lines_.lock();
  if (lines->empty()) return std::nullopt;
  for (auto line = lines->rbegin(); line != lines->rend(); ++line) {
    if (line->find("FATAL") != std::string::npos || line->find("ERROR") != std::string::npos) {
      return *line;
    }
  }
  return lines->back();
}

std::optional<std::string> last_core_error(const std::shared_ptr<CoreLog>& core_log) {
  return core_log->last_error();
}

}  // namespace twvpn_desktop
