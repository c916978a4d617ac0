// Blocking TCP and UDP sockets for the test doubles, over POSIX sockets or Winsock: the
// few calls that differ, under one set of names. Sockets travel as SocketHandle.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace twvpn_desktop::testing {

// A POSIX descriptor or a Winsock SOCKET (whose INVALID_SOCKET is -1 here too).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

#ifdef _WIN32
using socket_length = int;
inline constexpr int kShutdownBoth = SD_BOTH;

// Winsock needs starting once per process; it is never stopped.
inline bool start_sockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
inline SocketHandle open_socket(int family, int type) {
  if (!start_sockets()) return kNoSocket;
  const SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}
inline SOCKET native(SocketHandle s) { return static_cast<SOCKET>(s); }
// Winsock's SO_REUSEADDR would let two listeners share a port; its default already lets a
// listener bind a port that has connections in TIME_WAIT.
inline void allow_rebinding(SocketHandle) {}
inline void close_socket(SocketHandle s) { ::closesocket(native(s)); }
inline SocketHandle accept_socket(SocketHandle listener) {
  const SOCKET s = ::accept(native(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}
inline int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
inline long send_bytes(SocketHandle s, const char* data, std::size_t size) {
  return ::send(native(s), data, static_cast<int>(size), 0);
}
inline long receive_bytes(SocketHandle s, char* data, std::size_t size) {
  return ::recv(native(s), data, static_cast<int>(size), 0);
}
#else
using socket_length = socklen_t;
inline constexpr int kShutdownBoth = SHUT_RDWR;

inline SocketHandle open_socket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
inline int native(SocketHandle s) { return static_cast<int>(s); }
// A listener may bind a port that still has connections in TIME_WAIT.
inline void allow_rebinding(SocketHandle s) {
  const int yes = 1;
  if (s != kNoSocket) ::setsockopt(native(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
inline void close_socket(SocketHandle s) { ::close(native(s)); }
inline SocketHandle accept_socket(SocketHandle listener) {
  return ::accept4(native(listener), nullptr, nullptr, SOCK_CLOEXEC);
}
inline int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}
inline long send_bytes(SocketHandle s, const char* data, std::size_t size) {
  return ::send(native(s), data, size, MSG_NOSIGNAL);
}
inline long receive_bytes(SocketHandle s, char* data, std::size_t size) {
  return ::recv(native(s), data, size, 0);
}
#endif

}  // namespace twvpn_desktop::testing
