#include "core/stop.h"

#include "app/settings.h"
#include "proxy/proxy.h"

namespace twvpn_desktop {

void kill_core(std::optional<platform::ChildProcess>& core) {
  std::optional<platform::ChildProcess> process = std::exchange(core, std::nullopt);
  if (!process) return;
  process->terminate();
  process->close_stdin();
  process->wait();
}

void stop_core(StateFields& state) {
  kill_core(state.core);
  state.connected = false;
  const std::optional<Saved> saved = std::exchange(state.settings.proxy_saved, std::nullopt);
  if (!saved) return;
  restore_proxy(*saved);
  save_settings(state);
}

void stop_core_for_exit(StateFields& state) {
  state.ending = true;
  stop_core(state);
}

StateFields::~StateFields() { kill_core(core); }

}  // namespace twvpn_desktop
