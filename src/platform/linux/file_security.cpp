// Whether a program with fewer rights than this one could have replaced the core: who owns
// the file, its folder and every link on the way to it, and who may write them.
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace twvpn_desktop::platform {
namespace {

// As many links as the kernel follows in one path.
constexpr int kLinkLimit = 40;

// Another user owns it, or others than its owner may write it.
bool others_may_change(const struct stat& status) {
  return status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Resolves `file` name by name as the kernel does and judges each link met on the way, at
// the end or in the middle of the path: a link that another user owns, or one in a folder
// that others may write, can be pointed elsewhere between this check and the start.
std::optional<std::string> unsafe_link_on_the_way(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::absolute(file, error);
  if (error) return file.string() + " cannot be examined";
  std::deque<std::filesystem::path> rest(whole.begin(), whole.end());
  std::filesystem::path reached = "/";  // holds no link
  int links = 0;
  while (!rest.empty()) {
    const std::filesystem::path name = rest.front();
    rest.pop_front();
    if (name.empty() || name == "/" || name == ".") continue;
    if (name == "..") {
      reached = reached.parent_path();
      continue;
    }
    const std::filesystem::path next = reached / name;
    struct stat status {};
    if (::lstat(next.c_str(), &status) != 0) return next.string() + " cannot be examined";
    if (!S_ISLNK(status.st_mode)) {
      reached = next;
      continue;
    }
    if (++links > kLinkLimit) return file.string() + " leads through too many links";
    if (status.st_uid != 0) {
      return next.string() + " is a link that belongs to user " + std::to_string(status.st_uid) + ", not to root";
    }
    struct stat folder {};
    if (::stat(reached.c_str(), &folder) != 0) return reached.string() + " cannot be examined";
    if (others_may_change(folder)) {
      return next.string() + " is a link in a folder that users other than root can change";
    }
    const std::filesystem::path target = std::filesystem::read_symlink(next, error);
    if (error) return next.string() + " cannot be examined";
    if (target.is_absolute()) reached = "/";
    rest.insert(rest.begin(), target.begin(), target.end());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> replaceable_by_others(const std::filesystem::path& file) {
  if (::geteuid() != 0) return std::nullopt;
  if (const auto link = unsafe_link_on_the_way(file)) return link;
  std::vector<std::filesystem::path> paths = {file, file.parent_path()};
  // A link leads to a file in a folder of its own, which must be as safe as the link's.
  std::error_code error;
  const auto real = std::filesystem::canonical(file, error);
  if (!error && real.parent_path() != std::filesystem::weakly_canonical(file.parent_path(), error)) {
    paths.push_back(real.parent_path());
  }
  for (const auto& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return path.string() + " cannot be examined";
    if (status.st_uid != 0) {
      return path.string() + " belongs to user " + std::to_string(status.st_uid) + ", not to root";
    }
    if (status.st_mode & (S_IWGRP | S_IWOTH)) return path.string() + " can be changed by users other than root";
  }
  return std::nullopt;
}

}  // namespace twvpn_desktop::platform
