// A small forwarding HTTP proxy on loopback for tests and the stand-in core: CONNECT
// tunnels and plain requests in absolute form, to loopback targets only and to one more
// IPv4 address if the owner names it (anything else is refused with 403). It serves on
// threads of its own from construction until it is destroyed; any thread may read what it
// has seen. The request callback runs on the connection's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace twvpn_desktop::testing {

class ForwardProxy {
 public:
  // Called with each request line before the request is forwarded or refused.
  using RequestSeen = std::function<void(const std::string& request_line)>;

  // Listens on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error when the
  // port cannot be bound. `also_reachable`, an IPv4 address in dotted form, may be reached
  // besides loopback; the owner vouches that it stays on this machine.
  explicit ForwardProxy(std::uint16_t port = 0, std::string also_reachable = {}, RequestSeen seen = {});
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;
  // Closes every connection and waits for its threads.
  ~ForwardProxy();

  std::uint16_t port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines received so far, e.g. "CONNECT 127.0.0.1:4443 HTTP/1.1".
  std::vector<std::string> requests() const;

 private:
  // Sockets are POSIX descriptors or Winsock handles (support/sockets.h).
  using Socket = std::intptr_t;

  void accept_loop();
  void serve(Socket client);
  void track(Socket socket, bool add);

  Socket listener_ = -1;
  Socket wake_ = -1;  // a UDP socket on loopback; a datagram to it ends the accept loop
  std::uint16_t port_ = 0;
  std::string also_reachable_;
  RequestSeen seen_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::set<Socket> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace twvpn_desktop::testing
