// Giving back the loaded objects' file pages: they leave the resident set, while everything
// that differs from the files (relocated tables, written data) keeps its value, and objects
// loaded and unloaded meanwhile are never touched.
#include "platform/linux/library_pages.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace twvpn_desktop::platform {
namespace {

// Resident kilobytes of this process's read-only mappings of files, but `except`.
long resident_read_only_file_kib(const std::string& except) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool counted = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms;
    if (range.find('-') != std::string::npos && range.back() != ':') {
      fields >> offset >> device >> inode >> path;
      counted = perms.find('w') == std::string::npos && path.starts_with('/') && path != except;
    } else if (counted && range == "Rss:") {
      long kib = 0;
      fields.clear();
      fields.str(line.substr(4));
      fields >> kib;
      total += kib;
    }
  }
  return total;
}

long resident_kib_of(const void* address, std::size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in_core((size + page - 1) / page);
  if (::mincore(const_cast<void*>(address), size, in_core.data()) != 0) return -1;
  long pages = 0;
  for (unsigned char bit : in_core) pages += bit & 1;
  return pages * page / 1024;
}

// Relocated at load (a table of addresses) and written at run time.
const char* const kWords[] = {"first", "second"};
int written = 0;

TEST(LibraryPages, ReadOnlyPagesLeaveWhileWhatDiffersFromTheFilesStays) {
  // A file mapped by the program itself, not a loaded object: its pages are not ours to drop.
  const testing::TempDir dir;
  const auto data = dir.path() / "data";
  testing::write_file(data, std::string(1 << 20, 'x'));
  const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, 1 << 20, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  long sum = 0;
  for (std::size_t i = 0; i < (1u << 20); i += 4096) sum += static_cast<const char*>(mapped)[i];
  ASSERT_EQ(sum, 256 * 'x');

  written = 42;
  const std::function<int(int)> twice = [](int n) { return 2 * n; };
  const long before = resident_read_only_file_kib(data.string());
  ASSERT_GT(before, 1024) << "the test's own code and libraries are resident";

  EXPECT_GT(release_library_pages(), 0u);
  const long after = resident_read_only_file_kib(data.string());
  EXPECT_LT(after, before / 2) << before << " KiB before";

  EXPECT_EQ(resident_kib_of(mapped, 1 << 20), 1024) << "a mapping that is no loaded object's stays";
  ::munmap(mapped, 1 << 20);
  EXPECT_STREQ(kWords[0], "first");
  EXPECT_STREQ(kWords[1], "second");
  EXPECT_EQ(written, 42);
  EXPECT_EQ(twice(21), 42);
}

// An object being loaded, relocated and unloaded on another thread meanwhile: the loader's
// lock keeps each one mapped, and whole, while its pages are given back.
TEST(LibraryPages, ObjectsComingAndGoingMeanwhile) {
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread loader([&] {
    for (int round = 0; round < 300; ++round) {
      void* object = ::dlopen(TWVPN_LOADED_OBJECT, RTLD_NOW | RTLD_LOCAL);
      if (!object) {
        ++wrong;
        break;
      }
      auto* sum = reinterpret_cast<int (*)()>(::dlsym(object, "twvpn_loaded_object_sum"));
      if (!sum || sum() != 4 || sum() != 5) ++wrong;
      ::dlclose(object);
    }
    done = true;
  });
  int releases = 0;
  while (!done) {
    release_library_pages();
    ++releases;
    // The loader's lock is taken by each release: let the loading thread have it between.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  loader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(releases, 0);
}

}  // namespace
}  // namespace twvpn_desktop::platform
