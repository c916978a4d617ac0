// A program whose requests hang at the built-in service when it ends, for the shell tests.
// Signed in, it starts every kind of request that goes to the service and says
// "started <count>" on standard error; once its standard input closes it starts as many
// more and ends at once, as the program does at the end of its event loop.
#include <unistd.h>

#include <string>

#include "hanging_requests.h"
#include "shell/desktop.h"
#include "support/core_fixture.h"

int main() {
  using namespace twvpn_desktop;
  namespace testing = twvpn_desktop::testing;
  const testing::TestApp test_app;
  const App app = test_app.app();
  {
    auto state = app.state->lock_state();
    state->settings.token = "AbC123def456";
    state->settings.server = testing::sample_server();
    state->settings.lang = "en";
  }
  const auto first = testing::start_hanging_requests(app);
  const std::string said = "started " + std::to_string(testing::hanging_request_count()) + "\n";
  if (::write(2, said.data(), said.size()) != static_cast<long>(said.size())) return 1;

  char ignored = 0;
  while (::read(0, &ignored, 1) > 0) {
  }
  const auto more = testing::start_hanging_requests(app);
  platform::end_process(0);
}
