// The radio-side wire form as the benchmark's own programs speak it: every
// message is its JSON text behind an unsigned LEB128 length, nothing in
// between. Written here on plain sockets, apart from the simulator's code,
// so that the yardsticks share none of what they measure.
//
// The JSON is only scanned, never parsed: the messages these programs read
// come from the simulator or from one another, whose layouts are known
// ("id" first, base64 texts without escapes).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Appends one framed message.
inline void AppendFrame(std::string& out, std::string_view json) {
  AppendUvarint(out, json.size());
  out.append(json);
}

// Writes all of `s`; false when the peer is gone.
inline bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline int DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads framed messages off a stream socket, as many as each read brings.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buf_(256 * 1024) {}

  // One read; `fn` sees every message completed by it (a view valid during
  // the call). False at the end of the stream or on a framing fault.
  template <typename Fn>
  bool ReadSome(Fn&& fn) {
    if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + len_, buf_.size() - len_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    len_ += static_cast<size_t>(n);
    size_t pos = 0;
    for (;;) {
      uint64_t size = 0;
      size_t p = pos;
      int shift = 0;
      bool complete = false;
      while (p < len_ && shift < 64) {
        const auto b = static_cast<uint8_t>(buf_[p++]);
        size |= static_cast<uint64_t>(b & 0x7f) << shift;
        shift += 7;
        if ((b & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        if (shift >= 64) return false;
        break;
      }
      if (size > (64u << 20)) return false;
      if (len_ - p < size) {
        if (p + size > buf_.size()) buf_.resize(p + size);
        break;
      }
      fn(std::string_view(buf_.data() + p, size));
      pos = p + size;
    }
    std::memmove(buf_.data(), buf_.data() + pos, len_ - pos);
    len_ -= pos;
    return true;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t len_ = 0;
};

// The numeric "id" of a message that starts {"id":N; none otherwise.
inline std::optional<uint64_t> LeadingId(std::string_view m) {
  constexpr std::string_view kHead = "{\"id\":";
  if (m.substr(0, kHead.size()) != kHead) return std::nullopt;
  uint64_t v = 0;
  size_t i = kHead.size();
  if (i >= m.size() || m[i] < '0' || m[i] > '9') return std::nullopt;
  for (; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(m[i] - '0');
  return v;
}

// The raw "id" member text of a request ({"id":X,...}), for echoing it.
inline std::string_view IdText(std::string_view m) {
  constexpr std::string_view kHead = "{\"id\":";
  if (m.substr(0, kHead.size()) != kHead) return {};
  const size_t end = m.find(',', kHead.size());
  return end == std::string_view::npos ? std::string_view() : m.substr(kHead.size(), end - kHead.size());
}

// The value of a text member `"name":"..."` (no escapes expected).
inline std::optional<std::string_view> TextMember(std::string_view m, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 4);
  key += '"';
  key += name;
  key += "\":\"";
  const size_t at = m.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + key.size();
  const size_t to = m.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  return m.substr(from, to - from);
}

inline void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < n) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

inline std::string Base64(const uint8_t* p, size_t n) {
  std::string out;
  AppendBase64(out, p, n);
  return out;
}

// Decodes whole groups of four base64 characters (no padding); false on any
// other character.
inline bool Base64Groups(std::string_view s, uint8_t* out) {
  const auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = val(s[i + k]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    *out++ = static_cast<uint8_t>(v >> 16);
    *out++ = static_cast<uint8_t>(v >> 8);
    *out++ = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace bench
