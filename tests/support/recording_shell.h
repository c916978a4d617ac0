// A shell that records what the engine asks of it, for tests. Thread-safe; "main thread"
// work runs inline on the calling thread, so tests can check the order of effects.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"

namespace twvpn_desktop::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingTrayItem : public TrayItem {
 public:
  void set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
    calls_.push_back("text:" + std::string(text));
  }
  void set_enabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    calls_.push_back(enabled ? "enabled" : "disabled");
  }
  std::string text() const { std::lock_guard lock(mutex_); return text_; }
  bool enabled() const { std::lock_guard lock(mutex_); return enabled_; }
  std::vector<std::string> calls() const { std::lock_guard lock(mutex_); return calls_; }

 private:
  mutable std::mutex mutex_;
  std::string text_ = "initial";
  bool enabled_ = true;
  std::vector<std::string> calls_;
};

class RecordingShell : public Shell {
 public:
  bool emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload_json)});
    return emit_result_;
  }
  void set_tray_tooltip(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (has_tray_icon_) tooltip_ = text;
  }
  void run_on_main_thread(std::function<void()> task) override {
    { std::lock_guard lock(mutex_); ++main_thread_tasks_; }
    task();
  }

  void open_link(std::string_view address) override {
    std::lock_guard lock(mutex_);
    opened_links_.emplace_back(address);
  }

  std::vector<RecordedEvent> events() const { std::lock_guard lock(mutex_); return events_; }
  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> found;
    for (const auto& event : events_) if (event.name == name) found.push_back(event);
    return found;
  }
  std::string tooltip() const { std::lock_guard lock(mutex_); return tooltip_; }
  std::vector<std::string> opened_links() const { std::lock_guard lock(mutex_); return opened_links_; }
  void set_emit_result(bool result) { std::lock_guard lock(mutex_); emit_result_ = result; }
  void remove_tray_icon() { std::lock_guard lock(mutex_); has_tray_icon_ = false; }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::string tooltip_ = "TARNWICKEL VPN";
  std::vector<std::string> opened_links_;
  bool emit_result_ = true;
  bool has_tray_icon_ = true;
  int main_thread_tasks_ = 0;
};

// A fresh application handle around a recording shell.
struct TestApp {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  App app() const { return App{state, shell}; }
};

}  // namespace twvpn_desktop::testing
