// A small HTTP/1.1 client for tests of the services as their clients meet
// them: one request per connection ("Connection: close") to the loopback
// address, the whole answer read back. Header-only (free ports:
// port_testing.hpp, in the common_testing library).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/port_testing.hpp"
#include "common/testing/read_testing.hpp"

namespace common::testing {

struct HttpAnswer {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked bodies decoded
  std::string raw;                             // the whole answer as received
};

namespace http_client_detail {

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace http_client_detail

// Connects to the IPv6 loopback, or to 127.0.0.1 when `v4`; -1 on failure.
inline int ConnectLoopback(int port, bool v4 = false) {
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Splits a raw answer into status, headers and body.
inline HttpAnswer ParseHttpAnswer(const std::string& raw) {
  using http_client_detail::lower;
  HttpAnswer a;
  a.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() >= 12) a.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    a.headers[lower(line.substr(0, colon))] = v;
  }
  std::string body = raw.substr(end + 4);
  auto te = a.headers.find("transfer-encoding");
  if (te != a.headers.end() && te->second == "chunked") {
    std::string out;
    size_t pos = 0;
    while (pos < body.size()) {
      auto nl = body.find("\r\n", pos);
      if (nl == std::string::npos) break;
      size_t n = std::strtoul(body.c_str() + pos, nullptr, 16);
      if (n == 0) break;
      out += body.substr(nl + 2, n);
      pos = nl + 2 + n + 2;
    }
    body = out;
  }
  a.body = body;
  return a;
}

struct HttpOptions {
  bool ipv4 = false;       // 127.0.0.1 instead of [::1]
  int timeout_ms = 30000;  // for each read
};

// Sends one request on a new connection and reads the whole answer. A body
// gets "Content-Type: application/json" unless `headers` names one; POST and
// PUT always carry "Content-Length".
inline HttpAnswer Http(int port, const std::string& method, const std::string& target, const std::string& body = "",
                       const std::vector<std::string>& headers = {}, HttpOptions opts = {}) {
  using http_client_detail::lower;
  int fd = ConnectLoopback(port, opts.ipv4);
  if (fd < 0) return {};
  const std::string host = opts.ipv4 ? "127.0.0.1" : "[::1]";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  bool hasType = false;
  for (const auto& h : headers) {
    req += h + "\r\n";
    if (lower(h).rfind("content-type:", 0) == 0) hasType = true;
  }
  if (!body.empty() && !hasType) req += "Content-Type: application/json\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  while (ReadSome(fd, raw, DeadlineIn(std::chrono::milliseconds(opts.timeout_ms))) > 0) {
  }
  ::close(fd);
  return ParseHttpAnswer(raw);
}

}  // namespace common::testing
