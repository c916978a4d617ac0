// A file system that has run out of space, mounted over a folder. The mount lives in a
// mount namespace of the calling thread's own, so the rest of the machine never sees it;
// threads started from that thread afterwards share it. Child processes are forked on
// one long-lived thread (platform/process), so a program whose children must see the
// mount makes it before it starts any thread. Mounting needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace twvpn_desktop::testing {

class FullDisk {
 public:
  // Mounts a small file system over `folder`, carries over the files the folder holds and
  // fills what is left. When that cannot be done here, unavailable() says why.
  explicit FullDisk(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      reason_ = "mounting a file system needs root";
      return;
    }
    std::filesystem::create_directories(folder_);
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.is_regular_file()) files.emplace_back(entry.path(), read_file(entry.path()));
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      reason_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    // Without this, the mount below would reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
      reason_ = std::string("cannot mount a file system: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    for (const auto& [path, bytes] : files) write_file(path, bytes);
    fill();
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  const std::optional<std::string>& unavailable() const { return reason_; }

  // Gives back the space that the filling took; true when it was given back.
  bool free_space() {
    std::error_code error;
    return std::filesystem::remove(folder_ / ".filler", error) && !error;
  }

 private:
  void fill() {
    const int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }

  std::filesystem::path folder_;
  std::optional<std::string> reason_;
  bool mounted_ = false;
};

}  // namespace twvpn_desktop::testing
