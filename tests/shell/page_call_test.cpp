// The page's messages as the shells read them: nesting and size within bounds, and the
// refusal of anything beyond them without reading it whole. The answers to the page's calls,
// which reach only the page load that made the call.
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop_calls.h"

namespace twvpn_desktop::platform {
namespace {

// A call whose nesting is `depth` containers deep, the message itself counted, with `id`
// first when given, as the Windows transport sends it.
std::string nested_call(std::size_t depth, const std::string& id = "") {
  const std::size_t arrays = depth - 2;  // below the message and its "args"
  std::string text = "{" + (id.empty() ? "" : "\"id\":" + id + ",") +
                     "\"kind\":\"operation\",\"name\":\"app|name\",\"args\":{\"a\":";
  text.append(arrays, '[');
  text.append(arrays, ']');
  return text + "}}";
}

// A flat call of exactly `size` bytes.
std::string call_of_size(std::size_t size, const std::string& id = "") {
  const std::string head = "{" + (id.empty() ? "" : "\"id\":" + id + ",") +
                           "\"kind\":\"command\",\"name\":\"sign_in\",\"args\":{\"input\":\"";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(PageMessage, ReadsWithinBoundsAndRefusesBeyond) {
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"128 deep", nested_call(128), false},
      {"129 deep", nested_call(129), true},
      {"100000 deep", nested_call(100000), true},
      {"64 KiB", call_of_size(64 * 1024), false},
      {"64 KiB and one byte", call_of_size(64 * 1024 + 1), true},
      {"10 MiB", call_of_size(10 * 1024 * 1024), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PageMessage message = read_page_message(c.text);
    if (c.refused) {
      EXPECT_FALSE(message.refusal.empty());
      EXPECT_TRUE(message.call.is_discarded());
    } else {
      EXPECT_EQ(message.refusal, "");
      ASSERT_TRUE(message.call.is_object());
      EXPECT_EQ(message.call["kind"], c.text.find("command") != std::string::npos ? "command" : "operation");
    }
  }
}

TEST(PageMessage, RefusalKeepsTheCallIdThatCameFirst) {
  // The Windows transport needs the id to answer the refusal at all.
  for (const std::string& text : {nested_call(129, "7"), nested_call(100000, "7"), call_of_size(100000, "7")}) {
    const PageMessage message = read_page_message(text);
    EXPECT_FALSE(message.refusal.empty());
    EXPECT_EQ(message.id, 7);
  }
  EXPECT_EQ(read_page_message(nested_call(3, "8")).id, 8);
  EXPECT_TRUE(read_page_message("{\"id\":").call.is_discarded());
}

// A shell whose commands wait until the test answers them, with the test's thread as its
// main thread: what is handed over to it runs when the test says.
class HeldCommands final : public PageCallShell {
 public:
  const AppContext& context() const override { return context_; }
  void dispatch_command(CommandCall call) override { held.push_back(std::move(call)); }
  void post_to_main_thread(std::function<void()> task) override { tasks.push_back(std::move(task)); }

  void run_main_thread() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }

  std::vector<CommandCall> held;

 private:
  AppContext context_{};
  std::deque<std::function<void()>> tasks;
};

class AnyWindow final : public PageCallWindow {
 public:
  bool hide() override { return true; }
  bool minimize() override { return true; }
  bool start_dragging() override { return true; }
};

// What a page received: the number of its load, the call id and the answer.
struct Received {
  int page = 0;
  int id = 0;
  bool ok = false;
  std::string value;
  bool operator==(const Received&) const = default;
};

void PrintTo(const Received& r, std::ostream* out) {
  *out << "page " << r.page << " call " << r.id << (r.ok ? " resolved " : " rejected ") << r.value;
}

// A web view whose page calls the program's commands with ids that start at 1 on every
// load, as the Windows transport numbers them; an answer goes to whichever page is shown
// when it is sent.
class WebViewPages {
 public:
  void reload() {
    ++page_;
    loads_.begin();
  }
  void call(int id, const char* command) {
    auto reply = std::make_shared<PageReply>(loads_.for_current([this, id](bool ok, std::string_view value) {
      received.push_back({page_, id, ok, std::string(value)});
    }));
    handle_page_call({{"kind", "command"}, {"name", command}, {"args", nlohmann::json::object()}}, shell, "main",
                     true, window_, reply);
  }

  HeldCommands shell;
  std::vector<Received> received;

 private:
  PageLoads loads_;
  AnyWindow window_;
  int page_ = 1;
};

TEST(PageLoads, AnswerReachesOnlyTheLoadThatMadeTheCall) {
  WebViewPages pages;
  pages.call(1, "connect");  // slow: still running when the page reloads
  pages.reload();
  pages.call(1, "get_state");
  ASSERT_EQ(pages.shell.held.size(), 2u);
  pages.shell.held[0].reply.resolve(R"({"connected":true})");
  pages.shell.run_main_thread();
  pages.shell.held[1].reply.resolve(R"({"connected":false})");
  pages.shell.run_main_thread();
  EXPECT_EQ(pages.received, (std::vector<Received>{{2, 1, true, R"({"connected":false})"}}));
}

TEST(PageLoads, CallsOfTheCurrentLoadAreAnsweredAndOlderOnesDropped) {
  struct Case {
    const char* what;
    bool reload;    // between the call and its answer
    bool answered;  // or the command ends without an answer
    std::vector<Received> received;
  };
  const Case cases[] = {
      {"answered", false, true, {{1, 1, true, "\"done\""}}},
      {"ended without an answer", false, false, {{1, 1, false, "\"the call ended without an answer\""}}},
      {"answered after a reload", true, true, {}},
      {"ended without an answer after a reload", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebViewPages pages;
    pages.call(1, "connect");
    if (c.reload) pages.reload();
    ASSERT_EQ(pages.shell.held.size(), 1u);
    if (c.answered) {
      pages.shell.held[0].reply.resolve("\"done\"");
    } else {
      pages.shell.held.clear();  // the reply goes unanswered; the page's promise is rejected
    }
    pages.shell.run_main_thread();
    EXPECT_EQ(pages.received, c.received);
  }
}

}  // namespace
}  // namespace twvpn_desktop::platform
