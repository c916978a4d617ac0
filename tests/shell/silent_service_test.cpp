// Requests waiting for a service that never answers must hold no worker, so the page's
// other calls still answer, and must not stand in the way of the program's end. Each test
// shows it by what happened first, never by how long anything took: a request there ends
// only at its own time limit, so a command or an end that waited for one would come only
// after it.
#include "silent_service_fixture.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace twvpn_desktop {
namespace {

using nlohmann::json;
using testing::Answer;

using SilentBuiltInService = testing::SilentBuiltInService;

TEST_F(SilentBuiltInService, CommandsAnswerWhileRequestsHang) {
  const struct {
    std::string name;
    json arguments;
  } commands[] = {
      {"get_state", json::object()},
      {"set_mode", {{"mode", "tun"}}},
      {"connect", json::object()},
      {"set_mode", {{"mode", "tun"}}},  // connected now: it reconnects
      {"disconnect", json::object()},
  };
  for (const auto& command : commands) {
    ASSERT_NO_FATAL_FAILURE(hang_requests());
    const Answer answer = testing::wait(testing::call(app, command.name, command.arguments));
    EXPECT_TRUE(all_still_hang()) << command.name << " answered only after a hung request had come back";
    EXPECT_TRUE(answer.ok) << command.name << ": " << answer;
    if (command.name == "disconnect") {
      EXPECT_EQ(json::parse(answer.payload)["connected"], false);
    }
    end_requests();
  }
  EXPECT_EQ(app.state->lock_state()->settings.token, "AbC123def456") << "no sign-in stored anything";
}

// True once the process is ending: the kernel marks it so before it closes the process's
// files (its connections among them), and keeps it as a zombie until it is reaped.
bool ending(long pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return true;
  std::istringstream fields(stat.substr(name_end + 2));
  char state = 0;
  long skipped = 0;
  unsigned long flags = 0;
  fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return state == 'Z' || state == 'X' || (flags & kExiting) != 0;
}

// The program ends as the event loop's end does, while threads are stuck in requests and
// others are just starting one. A program whose end waited for them would give each up at
// its time limit and close its connection while it still ran; here every connection stays
// with the service until the kernel closes it at the program's end, and the end is clean.
TEST_F(SilentBuiltInService, TheProgramEndsWhileRequestsHang) {
  service = std::make_unique<testing::SilentService>(service_port());
  auto program = platform::ChildProcess::start(HUNG_REQUESTS_PROGRAM, {});
  ASSERT_TRUE(program);
  auto said = program->take_stderr();
  ASSERT_TRUE(said);
  std::string line;
  char c = 0;
  while (said->read(&c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "started " + std::to_string(testing::hanging_request_count()));
  ASSERT_TRUE(testing::wait_until([&] { return service->accepted() == testing::hanging_request_count(); },
                                  std::chrono::seconds(60)))
      << service->accepted() << " of " << testing::hanging_request_count() << " requests reached the service";
  ASSERT_EQ(service->closed_by_clients(), 0u);

  program->close_stdin();  // the program ends
  std::size_t given_up_while_running = 0;
  const bool ended = testing::wait_until(
      [&] {
        const std::size_t closed = service->closed_by_clients();
        if (closed > 0 && !ending(program->id())) given_up_while_running = closed;
        return program->poll() != platform::ProcessStatus::running;
      },
      std::chrono::seconds(60));
  if (!ended) {
    program->terminate();
    program->wait();
  }
  ASSERT_TRUE(ended) << "the program did not end while its requests hung";
  EXPECT_EQ(program->exit_code(), 0);
  EXPECT_EQ(given_up_while_running, 0u) << "requests given up while the program still ran";
  // The service sees a client's close: once the program is gone, every connection is closed.
  EXPECT_EQ(service->closed_by_clients(), service->accepted());
}

}  // namespace
}  // namespace twvpn_desktop
