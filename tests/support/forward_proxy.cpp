#include "support/forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace twvpn_desktop::testing {
namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Connects to host:port when the host is a loopback address; -1 otherwise.
int connect_loopback(std::string host, const std::string& port_text) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  int port = 0;
  try {
    port = std::stoi(port_text);
  } catch (...) {
    return -1;
  }
  if (port <= 0 || port > 65535) return -1;

  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return -1;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return -1;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return -1;  // names other than localhost are never resolved
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      if (!send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace

ForwardProxy::ForwardProxy(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string reason = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("forward proxy: cannot listen on port " + std::to_string(port) + ": " + reason);
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() {
  stopping_ = true;
  [[maybe_unused]] const auto woken = ::write(wake_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes every relay
  }
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> ForwardProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ForwardProxy::track(int fd, bool add) {
  std::lock_guard lock(mutex_);
  if (add) open_.insert(fd);
  else open_.erase(fd);
}

void ForwardProxy::accept_loop() {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) break;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(client);
      break;
    }
    open_.insert(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void ForwardProxy::serve(int client) {
  std::string head;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos && head.size() < 65536) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
    head_end = head.find("\r\n\r\n");
  }
  int upstream = -1;
  if (head_end != std::string::npos) {
    const std::string request_line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request_line);
    }
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    const std::string method = request_line.substr(0, first);
    const std::string target =
        first == std::string::npos ? "" : request_line.substr(first + 1, second - first - 1);
    const std::string version = second == std::string::npos ? "HTTP/1.1" : request_line.substr(second + 1);
    const std::string rest = head.substr(head_end + 4);  // bytes after the head

    if (method == "CONNECT") {
      const auto [host, port] = split_host_port(target, "443");
      upstream = connect_loopback(host, port);
      if (upstream < 0) {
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
      upstream = connect_loopback(host, port);
      if (upstream < 0) {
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
  if (upstream >= 0) {
    track(upstream, false);
    ::close(upstream);
  }
  track(client, false);
  ::close(client);
}

}  // namespace twvpn_desktop::testing
