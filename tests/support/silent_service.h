// A service that accepts connections on loopback and never answers, so every request to
// it hangs until the client's own time limit or the client's end. Destroying it closes the
// connections, which the peer sees as a reset. Its accepting thread is its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/port_lock.h"

namespace twvpn_desktop::testing {

class SilentService {
 public:
  // Binds 127.0.0.1:`port`; throws std::runtime_error when it cannot, or when the
  // running test holds no lock on that port.
  explicit SilentService(int port) {
    if (const auto missing = port_lock_missing(port)) throw std::runtime_error("silent service: " + *missing);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Both, so that neither this service nor the test service (which binds with
    // SO_REUSEPORT alone) is refused over the connections the other left waiting.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 512) != 0) {
      const int error = errno;
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("silent service: port " + std::to_string(port) + " cannot be bound: " +
                               std::strerror(error));
    }
    thread_ = std::thread([this] { accept_connections(); });
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;
  ~SilentService() {
    stopping_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    for (const int connection : connections_) ::close(connection);
    ::close(listener_);
  }

  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // How many of the accepted connections their client has closed: it gave the request up,
  // or it ended. What the client sent stays unread, so the end of its stream shows as the
  // peer's hang-up.
  std::size_t closed_by_clients() const {
    std::lock_guard lock(mutex_);
    std::size_t closed = 0;
    for (const int connection : connections_) {
      pollfd state{connection, POLLRDHUP, 0};
      if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++closed;
    }
    return closed;
  }

 private:
  void accept_connections() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);  // held open, never read or written
    }
  }

  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::thread thread_;
};

}  // namespace twvpn_desktop::testing
