#include "core/stop.h"

#include "lib/state.h"

namespace twvpn_desktop {

void kill_core(std::optional<platform::ChildProcess>& core) {
  std::optional<platform::ChildProcess> process = std::exchange(core, std::nullopt);
  if (!process) return;
  process->terminate();
  process->close_stdin();
  process->wait();
}

StateFields::~StateFields() { kill_core(core); }

}  // namespace twvpn_desktop
