#include "support/forward_proxy.h"

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "support/sockets.h"

namespace twvpn_desktop::testing {
namespace {

bool send_all(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const long sent = send_bytes(socket, bytes.data(), bytes.size());
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Connects to host:port when the host is a loopback address or `also_reachable`;
// kNoSocket otherwise.
SocketHandle connect_allowed(std::string host, const std::string& port_text, const std::string& also_reachable) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  int port = 0;
  try {
    port = std::stoi(port_text);
  } catch (...) {
    return kNoSocket;
  }
  if (port <= 0 || port > 65535) return kNoSocket;

  sockaddr_storage address{};
  socket_length length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127 && (also_reachable.empty() || host != also_reachable)) {
      return kNoSocket;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return kNoSocket;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return kNoSocket;  // names other than localhost are never resolved
  }
  const SocketHandle socket = open_socket(address.ss_family, SOCK_STREAM);
  if (socket == kNoSocket) return kNoSocket;
  if (::connect(native(socket), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close_socket(socket);
    return kNoSocket;
  }
  return socket;
}

// Splits "host:port" (the host may be an IPv6 address in brackets).
std::pair<std::string, std::string> split_host_port(std::string_view authority, std::string_view default_port) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) {
    return {std::string(authority), std::string(default_port)};
  }
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

// Copies bytes both ways until either side closes.
void relay(SocketHandle a, SocketHandle b) {
  char buffer[16384];
  const SocketHandle sockets[2] = {a, b};
  pollfd fds[2] = {{native(a), POLLIN, 0}, {native(b), POLLIN, 0}};
  while (poll_sockets(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const long got = receive_bytes(sockets[i], buffer, sizeof buffer);
      if (got <= 0) return;
      if (!send_all(sockets[1 - i], std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Binds `socket` to 127.0.0.1:`port` (0: any free port); the port bound, or 0.
std::uint16_t bind_loopback(SocketHandle socket, std::uint16_t port) {
  sockaddr_in address = loopback_address(port);
  socket_length length = sizeof address;
  if (socket == kNoSocket || ::bind(native(socket), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace

ForwardProxy::ForwardProxy(std::uint16_t port, std::string also_reachable, RequestSeen seen)
    : also_reachable_(std::move(also_reachable)), seen_(std::move(seen)) {
  listener_ = open_socket(AF_INET, SOCK_STREAM);
  wake_ = open_socket(AF_INET, SOCK_DGRAM);
  allow_rebinding(listener_);
  port_ = bind_loopback(listener_, port);
  if (port_ == 0 || ::listen(native(listener_), 64) != 0 || bind_loopback(wake_, 0) == 0) {
    if (listener_ != kNoSocket) close_socket(listener_);
    if (wake_ != kNoSocket) close_socket(wake_);
    throw std::runtime_error("forward proxy: cannot listen on port " + std::to_string(port));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() {
  stopping_ = true;
  {
    // A datagram to our own wake socket ends the wait of the accept loop.
    sockaddr_in address{};
    socket_length length = sizeof address;
    ::getsockname(native(wake_), reinterpret_cast<sockaddr*>(&address), &length);
    const SocketHandle sender = open_socket(AF_INET, SOCK_DGRAM);
    ::sendto(native(sender), "x", 1, 0, reinterpret_cast<sockaddr*>(&address), length);
    close_socket(sender);
  }
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (Socket socket : open_) ::shutdown(native(socket), kShutdownBoth);  // wakes every relay
  }
  for (auto& connection : connections_) connection.join();
  close_socket(listener_);
  close_socket(wake_);
}

std::vector<std::string> ForwardProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ForwardProxy::track(Socket socket, bool add) {
  std::lock_guard lock(mutex_);
  if (add) open_.insert(socket);
  else open_.erase(socket);
}

void ForwardProxy::accept_loop() {
  pollfd fds[2] = {{native(listener_), POLLIN, 0}, {native(wake_), POLLIN, 0}};
  while (!stopping_) {
    if (poll_sockets(fds, 2, -1) <= 0 || fds[1].revents != 0) break;
    const SocketHandle client = accept_socket(listener_);
    if (client == kNoSocket) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close_socket(client);
      break;
    }
    open_.insert(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void ForwardProxy::serve(Socket client) {
  std::string head;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos && head.size() < 65536) {
    const long got = receive_bytes(client, buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
    head_end = head.find("\r\n\r\n");
  }
  SocketHandle upstream = kNoSocket;
  if (head_end != std::string::npos) {
    const std::string request_line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request_line);
    }
    if (seen_) seen_(request_line);
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    const std::string method = request_line.substr(0, first);
    const std::string target =
        first == std::string::npos ? "" : request_line.substr(first + 1, second - first - 1);
    const std::string version = second == std::string::npos ? "HTTP/1.1" : request_line.substr(second + 1);
    const std::string rest = head.substr(head_end + 4);  // bytes after the head

    if (method == "CONNECT") {
      const auto [host, port] = split_host_port(target, "443");
      upstream = connect_allowed(host, port, also_reachable_);
      if (upstream == kNoSocket) {
        send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      } else if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, rest)) {
        track(upstream, true);
        relay(client, upstream);
      }
    } else if (target.starts_with("http://")) {
      // Absolute form: pass the request on in origin form, one request per connection.
      const std::size_t path = target.find('/', 7);
      const std::string authority = target.substr(7, path == std::string::npos ? std::string::npos : path - 7);
      const auto [host, port] = split_host_port(authority, "80");
      upstream = connect_allowed(host, port, also_reachable_);
      if (upstream == kNoSocket) {
        send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      } else {
        std::string forwarded = method + " " + (path == std::string::npos ? "/" : target.substr(path)) + " " + version + "\r\n";
        std::size_t line = head.find("\r\n") + 2;
        while (line < head_end + 2) {
          const std::size_t next = head.find("\r\n", line);
          const std::string header = head.substr(line, next - line);
          std::string name = header.substr(0, header.find(':'));
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name != "connection" && name != "proxy-connection" && name != "keep-alive") forwarded += header + "\r\n";
          line = next + 2;
        }
        forwarded += "Connection: close\r\n\r\n" + rest;
        if (send_all(upstream, forwarded)) {
          track(upstream, true);
          relay(client, upstream);
        }
      }
    } else {
      send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
  }
  if (upstream != kNoSocket) {
    track(upstream, false);
    close_socket(upstream);
  }
  track(client, false);
  close_socket(client);
}

}  // namespace twvpn_desktop::testing
