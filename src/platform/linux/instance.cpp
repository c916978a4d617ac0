#include "platform/linux/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/file_descriptor.h"

namespace twvpn_desktop::platform {

struct InstanceLock::Held {
  FileDescriptor lock_file;
  FileDescriptor listener;
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::~InstanceLock() = default;

namespace {

namespace fs = std::filesystem;

constexpr char kLockFileName[] = "instance.lock";
constexpr char kSocketName[] = "instance.socket";
// A copy that holds the lock may not listen yet: it takes the lock first.
constexpr auto kWaitForRunningCopy = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string system_error_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The socket's address. A path longer than sun_path holds is reached through the open
// folder instead, which the kernel resolves as the same file.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::optional<SocketAddress> socket_address(const fs::path& folder, const FileDescriptor& folder_fd) {
  std::string path = (folder / kSocketName).string();
  SocketAddress result;
  if (path.size() >= sizeof result.address.sun_path) {
    if (!folder_fd) return std::nullopt;
    path = "/proc/self/fd/" + std::to_string(folder_fd.get()) + "/" + kSocketName;
    if (path.size() >= sizeof result.address.sun_path) return std::nullopt;
  }
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

// The running copy's socket, in place of whatever a copy that died left there.
FileDescriptor listen_for_show_requests(const SocketAddress& at, const fs::path& path) {
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return listener;
  // Only the lock's holder replaces the file, so a running copy's socket is never taken.
  ::unlink(path.c_str());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0) return FileDescriptor();
  // Others cannot connect at all; the peer check on accepting is the second line.
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  if (::listen(listener.get(), 8) != 0) return FileDescriptor();
  return listener;
}

// Connects to the running copy's socket, which is the request; false while nothing listens.
bool ask_to_show(const SocketAddress& at) {
  FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return client && ::connect(client.get(), reinterpret_cast<const sockaddr*>(&at.address), at.length) == 0;
}

}  // namespace

InstanceClaim claim_instance(const fs::path& folder) {
  InstanceClaim claim;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  FileDescriptor folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Close-on-exec: a child (the core, a web process) that kept it would hold the claim
  // after the program died.
  FileDescriptor lock_file(::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_file) {
    claim.problem = system_error_text("the instance lock cannot be opened");
    return claim;
  }
  const auto address = socket_address(folder, folder_fd);
  // Another copy runs while the lock is taken: ask it to show its window. Should that copy
  // not answer, it runs all the same and this start ends; should it die meanwhile, this
  // start takes its place.
  const auto deadline = std::chrono::steady_clock::now() + kWaitForRunningCopy;
  for (;;) {
    if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) == 0) {
      auto held = std::make_unique<InstanceLock::Held>();
      held->lock_file = std::move(lock_file);
      if (address) held->listener = listen_for_show_requests(*address, folder / kSocketName);
      claim.outcome = InstanceClaim::Outcome::claimed;
      claim.lock = std::make_shared<InstanceLock>(std::move(held));
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.problem = system_error_text("the instance lock cannot be taken");
      return claim;
    }
    if ((address && ask_to_show(*address)) || std::chrono::steady_clock::now() >= deadline) {
      claim.outcome = InstanceClaim::Outcome::handed_over;
      return claim;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

int show_request_socket(const InstanceLock& lock) { return lock.held().listener.get(); }

bool take_show_requests(const InstanceLock& lock) {
  bool asked = false;
  for (;;) {
    FileDescriptor connection(::accept4(lock.held().listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return asked;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid()) {
      asked = true;
    }
  }
}

}  // namespace twvpn_desktop::platform
