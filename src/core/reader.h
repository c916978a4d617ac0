// The core-log reader: one thread per core start, reading the core's standard error line
// by line into the core log until the stream ends or a read fails. From a line that is not
// UTF-8, or a core-log lock found broken, on, it keeps no more lines but goes on reading
// until the core exits. A line is kept up to CoreLog::kLineLimit bytes.
#pragma once

#include <memory>
#include <string_view>

#include "core/core_log.h"
#include "platform/process.h"

namespace twvpn_desktop {

// The body of a reader thread. Owns `pipe` and closes it when it returns; takes only the
// core-log lock, one line at a time.
void read_core_output(std::shared_ptr<CoreLog> core_log, platform::PipeEnd pipe);

}  // namespace twvpn_desktop
