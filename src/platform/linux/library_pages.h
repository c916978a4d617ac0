// Gives back the pages that the program's loaded libraries and executable have in memory
// from their files, for a program about to idle: the equivalent of trimming a working set.
#pragma once

#include <cstddef>

namespace twvpn_desktop::platform {

// Drops this process's mappings of the read-only, file-backed pages of every loaded object
// (code and constants); the next touch maps each page again from the page cache, or reads
// it from its file if the system reclaimed it meanwhile. Pages that differ from their file
// (writable data, relocations, text patched at load) are never touched. Returns the bytes
// of address space advised. Safe from any thread.
std::size_t release_library_pages();

}  // namespace twvpn_desktop::platform
