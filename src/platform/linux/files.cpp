#include "platform/files.h"
#include "platform/linux/file_descriptor.h"
#include "platform/linux/replace_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace twvpn_desktop::platform {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// mkstemp's alphabet; our temporaries are the file's name, a dot and six of these.
constexpr std::string_view kTemporaryLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporarySuffix = 6;

bool is_temporary_of(const std::string& name, const std::string& file_name) {
  return name.size() == file_name.size() + 1 + kTemporarySuffix && name.starts_with(file_name) &&
         name[file_name.size()] == '.' &&
         name.find_first_not_of(kTemporaryLetters, file_name.size() + 1) == std::string::npos;
}

// A write that was killed half-way left its temporary file, a copy of what it was writing
// (the access token, for the settings), under a name nobody else uses.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string file_name = path.filename().string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (is_temporary_of(name, file_name) && entry.is_regular_file(error) && !entry.is_symlink(error)) {
      ::unlink(entry.path().c_str());
    }
  }
}

std::string temporary_name(const std::filesystem::path& path) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTemporaryLetters.size() - 1);
  std::string name = path.string() + ".";
  for (std::size_t i = 0; i < kTemporarySuffix; ++i) name += kTemporaryLetters[pick(random)];
  return name;
}

enum class Replaced { done, failed, unsupported };

// The data goes to a file without a name (O_TMPFILE), which vanishes with its descriptor
// if we fail or die. It has a name only between linkat and rename, a few microseconds;
// only a kill just then leaves a temporary file, and the next replacement removes it.
Replaced replace_through_unnamed_file(const std::filesystem::path& path, std::string_view bytes,
                                      Flush flush) {
  FileDescriptor fd(::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                           S_IRUSR | S_IWUSR));
  // Old kernels and some file systems (NFS, FUSE) have no unnamed files.
  if (fd.get() < 0) return Replaced::unsupported;
  if (!write_all(fd.get(), bytes)) return Replaced::failed;
  // The data must be on disk before the rename, or a power cut could leave an empty file
  // under the old name. The rename itself needs no flush: either name then holds a whole
  // file.
  if (flush == Flush::to_disk && ::fdatasync(fd.get()) != 0) return Replaced::failed;
  // Linking through /proc needs no privilege, unlike AT_EMPTY_PATH.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = temporary_name(path);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      // Without /proc the data is written again the old way.
      return Replaced::unsupported;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return Replaced::failed;
    }
    return Replaced::done;
  }
  return Replaced::failed;
}

// The way without unnamed files: a kill during the write leaves its temporary file for
// the next replacement to remove.
bool replace_through_named_file(const std::filesystem::path& path, std::string_view bytes,
                                Flush flush) {
  std::string temp = path.string() + ".XXXXXX";
  // mkstemp creates the file with mode 0600, which is what a file holding a token needs.
  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return false;
  const bool written =
      write_all(fd.get(), bytes) && (flush == Flush::cache_only || ::fdatasync(fd.get()) == 0);
  if (!fd.close() || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  // The XDG rules ignore a relative value as if it were unset.
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

}  // namespace

bool replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file(path, bytes, Flush::to_disk);
}

bool replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush) {
  // A rename needs no write permission on the file it replaces; the user's read-only
  // mark must still hold, as it does for Windows' MoveFileEx.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return false;
  }
  remove_stale_temporaries(path);
  const Replaced replaced = replace_through_unnamed_file(path, bytes, flush);
  if (replaced != Replaced::unsupported) return replaced == Replaced::done;
  return replace_through_named_file(path, bytes, flush);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

std::optional<std::filesystem::path> roaming_data_folder() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_folder() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

}  // namespace twvpn_desktop::platform
