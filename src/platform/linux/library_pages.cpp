#include "platform/linux/library_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace twvpn_desktop::platform {
namespace {

// An object whose loader patched its read-only segments holds pages that exist nowhere
// else: dropping them would bring back the unpatched file.
bool has_text_relocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + header.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

int release_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& released = *static_cast<std::size_t*>(data);
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The kernel's own image has no file behind it.
  const std::uintptr_t vdso = ::getauxval(AT_SYSINFO_EHDR);
  if (vdso != 0 && (reinterpret_cast<std::uintptr_t>(info->dlpi_phdr) & ~(page - 1)) == vdso) return 0;
  if (has_text_relocations(*info)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W)) continue;
    // Whole pages of the file's part only: a page at the start may be mapped from the
    // neighbouring, writable segment, and the loader zeroes the rest of the file's last page.
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + header.p_filesz) & ~(page - 1);
    if (end <= first) continue;
    // The loader holds its lock while we are called, so no object goes away under us.
    if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) == 0) released += end - first;
  }
  return 0;
}

}  // namespace

std::size_t release_library_pages() {
  std::size_t released = 0;
  ::dl_iterate_phdr(release_object, &released);
  return released;
}

}  // namespace twvpn_desktop::platform
