#include "app/view.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "support/recording_shell.h"

namespace twvpn_desktop {
namespace {

using testing::RecordedEvent;
using testing::RecordingTrayItem;
using testing::TestApp;

constexpr std::int64_t kNow = 1'800'000'000;

TEST(BuildView, ActiveNeedsAServerAndAnUnexpiredAccess) {
  struct Case {
    bool server;
    std::optional<std::int64_t> expires_at;
    bool active;
  };
  const Case cases[] = {
      {true, std::nullopt, true}, {true, kNow, false},        {true, kNow + 1, true},
      {true, kNow - 1, false},    {true, INT64_MIN, false},   {false, std::nullopt, false},
      {false, kNow + 100, false},
  };
  for (const Case& c : cases) {
    StateFields state;
    if (c.server) state.settings.server = Vless{};
    state.settings.expires_at = c.expires_at;
    EXPECT_EQ(build_view(state, kNow).active, c.active)
        << "server " << c.server << " expires " << c.expires_at.value_or(-1);
  }
}

TEST(BuildView, CopiesTheRestAsStored) {
  StateFields state;
  state.settings.token = "";
  state.settings.expires_at = -7;
  state.settings.mode = Mode::proxy;
  state.settings.lang = "";
  state.connected = true;
  EXPECT_EQ(build_view(state, kNow),
            (StateView{.signed_in = true, .active = false, .expires_at = -7, .connected = true,
                       .mode = Mode::proxy, .lang = ""}));
  EXPECT_FALSE(build_view(StateFields{}, kNow).signed_in);
}

TEST(SerializeView, WritesTheCompactObjectInOrder) {
  EXPECT_EQ(serialize_view(StateView{}),
            R"({"signed_in":false,"active":false,"expires_at":null,"connected":false,"mode":"tun","lang":""})");
  EXPECT_EQ(serialize_view({true, true, -42, true, Mode::proxy, "en"}),
            R"({"signed_in":true,"active":true,"expires_at":-42,"connected":true,"mode":"proxy","lang":"en"})");
  EXPECT_EQ(serialize_view({.expires_at = INT64_MIN, .lang = "\"é\n"}),
            R"({"signed_in":false,"active":false,"expires_at":-9223372036854775808,"connected":false,)"
            R"("mode":"tun","lang":"\"é\n"})");
}

TEST(TrayTexts, OnlyExactlyEnIsEnglish) {
  struct Case {
    std::string lang;
    bool connected;
    std::string_view text;
  };
  const Case cases[] = {
      {"en", false, "Connect"},    {"en", true, "Disconnect"},   {"", false, "Холбогдох"},
      {"EN", false, "Холбогдох"}, {"en ", true, "Салгах"},     {"mn", true, "Салгах"},
  };
  for (const Case& c : cases) EXPECT_EQ(toggle_item_text(c.lang, c.connected), c.text) << c.lang;
  EXPECT_EQ(tray_tooltip(false), "TARNWICKEL VPN");
  EXPECT_EQ(tray_tooltip(true), "TARNWICKEL VPN \xC2\xB7 Монгол IP");
}

TEST(PushState, SendsTheEventThenSetsItemAndTooltip) {
  TestApp test;
  auto item = std::make_shared<RecordingTrayItem>();
  *test.state->lock_toggle_item() = item;

  // Expired while connected: the item says disconnect but is disabled; the tooltip
  // still shows the connection.
  const StateView view{true, false, 5, true, Mode::tun, "mn"};
  push_state(test.app(), view);

  EXPECT_EQ(test.shell->events(), (std::vector<RecordedEvent>{{"state", serialize_view(view)}}));
  EXPECT_EQ(item->calls(), (std::vector<std::string>{"text:Салгах", "disabled"}));
  EXPECT_EQ(test.shell->tooltip(), tray_tooltip(true));

  push_state(test.app(), {.active = true, .lang = "en"});
  EXPECT_EQ(item->text(), "Connect");
  EXPECT_TRUE(item->enabled());
  EXPECT_EQ(test.shell->tooltip(), "TARNWICKEL VPN");
}

TEST(PushState, MissingPiecesAndFailedSendsAreSkipped) {
  TestApp test;
  test.shell->set_emit_result(false);
  push_state(test.app(), {.connected = true});  // before set-up stored the item
  EXPECT_EQ(test.shell->tooltip(), tray_tooltip(true)) << "a failed send still updates the tray";

  auto item = std::make_shared<RecordingTrayItem>();
  *test.state->lock_toggle_item() = item;
  test.shell->remove_tray_icon();
  push_state(test.app(), {.connected = false});
  EXPECT_EQ(item->text(), "Холбогдох");
  EXPECT_EQ(test.shell->tooltip(), tray_tooltip(true)) << "no icon: nothing to set";
}

TEST(EmitError, SendsTheTextAsAJsonString) {
  TestApp test;
  EXPECT_TRUE(emit_error(test.app(), "core_failed:\x1b[31mFATAL\x1b[0m \"x\""));
  EXPECT_EQ(test.shell->events(),
            (std::vector<RecordedEvent>{{"error", R"("core_failed:\u001b[31mFATAL\u001b[0m \"x\"")"}}));
  test.shell->set_emit_result(false);
  EXPECT_FALSE(emit_error(test.app(), "expired"));
}

// A shell whose main thread is a real queue, as in the GTK shell: work from other
// threads waits until the main thread has run it.
class QueuedShell : public testing::RecordingShell {
 public:
  void run_on_main_thread(std::function<void()> task) override {
    if (std::this_thread::get_id() == main_) return task();
    std::promise<void> done;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&] {
        task();
        done.set_value();
      });
    }
    queued_.notify_all();
    done.get_future().wait();
  }
  void wait_for_queued_task() {
    std::unique_lock lock(mutex_);
    queued_.wait(lock, [&] { return !queue_.empty(); });
  }
  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(queue_);
    }
    for (auto& task : tasks) task();
  }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
};

TEST(PushState, AWaitingPushNeverBlocksAPushOnTheMainThread) {
  auto shell = std::make_shared<QueuedShell>();
  auto state = std::make_shared<AppState>();
  *state->lock_toggle_item() = std::make_shared<RecordingTrayItem>();
  const App app{state, shell};

  std::thread worker([&] { push_state(app, {.connected = true}); });
  shell->wait_for_queued_task();  // the worker now waits for the main thread

  // A push on the main thread meanwhile (a disconnect, say) must get the tray-item lock.
  auto main_push = std::async(std::launch::async, [&] {
    auto item = state->lock_toggle_item();  // what a main-thread push takes first
  });
  const bool finished = main_push.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (worker.joinable()) {
    shell->drain();
    if (shell->events().size() == 1 && shell->tooltip() == tray_tooltip(true)) {
      worker.join();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  main_push.wait();
  EXPECT_TRUE(finished) << "the worker held the tray-item lock while waiting for the main thread";
}

}  // namespace
}  // namespace twvpn_desktop
