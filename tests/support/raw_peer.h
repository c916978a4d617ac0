// A plain-HTTP peer on loopback that answers one request with whatever bytes a test gives,
// for hostile answers that no HTTP server library would send; and the hostile answers that
// both HTTP clients' tests serve with it. Linux only: the Windows tests reach it through
// tests/win32/peer. Its thread serves; the test's thread builds and ends it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace twvpn_desktop::testing {

// A TCP socket bound to a free port on 127.0.0.1 (fd -1 when that fails); the caller
// closes it.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};

inline LoopbackSocket bind_loopback_socket() {
  LoopbackSocket bound{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bound.fd < 0 || ::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  bound.port = ntohs(address.sin_port);
  return bound;
}

// Answers one request on a loopback port of its own with the bytes that `next` gives, piece
// by piece, until it gives none or the client goes.
class RawPeer {
 public:
  explicit RawPeer(std::function<std::string()> next) {
    const auto bound = bind_loopback_socket();
    listener_ = bound.fd;
    port_ = bound.port;
    if (listener_ < 0 || ::listen(listener_, 1) != 0) return;
    serving_ = std::thread([this, next = std::move(next)] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char head[4096];
      std::string received;
      while (received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, head, sizeof head, 0);
        if (got <= 0) break;
        received.append(head, static_cast<std::size_t>(got));
      }
      for (std::string piece = next(); !piece.empty(); piece = next()) {
        if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      }
      ::close(client);
    });
  }
  ~RawPeer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    if (serving_.joinable()) serving_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/json"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread serving_;
};

// A chunked answer "{}" followed by 4 million trailer lines (32 MB) that never end: what a
// hostile IP-information service sent to fill the program's memory.
inline std::function<std::string()> endless_trailers() {
  return [pieces = 0]() mutable -> std::string {
    if (pieces == 0) {
      ++pieces;
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n";
    }
    if (pieces++ > 4000) return {};
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "X-T: 1\r\n";
    return lines;
  };
}

}  // namespace twvpn_desktop::testing
