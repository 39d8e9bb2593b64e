#include "common/http/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace common::http {

namespace bhttp = boost::beast::http;

std::string_view ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : base.substr(dot)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".pcap", "application/vnd.tcpdump.pcap"},
  };
  for (auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return {};
}

namespace {

bool StartsWithFold(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != sig[i]) return false;
  }
  return true;
}

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\n' ||
                              trimmed[0] == '\r' || trimmed[0] == '\f')) {
    trimmed.remove_prefix(1);
  }
  static const std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                           "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                           "<BODY", "<BR", "<P"};
  for (auto sig : kHtml) {
    if (StartsWithFold(trimmed, sig) && trimmed.size() > sig.size() &&
        (trimmed[sig.size()] == ' ' || trimmed[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.substr(0, 4) == "<!--") return "text/html; charset=utf-8";
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("\x1F\x8B\x08", 3))) return "application/x-gzip";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

namespace {

struct ByteRange {
  uint64_t start = 0, length = 0;
};

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeResult { None, One, Unsatisfiable };

// RFC 9110 14.2. Only a single range is served; several ranges are answered
// with the whole content, which the RFC allows.
RangeResult ParseRange(std::string_view h, uint64_t size, ByteRange& out) {
  h = Trim(h);
  if (h.substr(0, 6) != "bytes=") return RangeResult::Unsatisfiable;
  std::string_view set = Trim(h.substr(6));
  if (set.find(',') != std::string_view::npos) return RangeResult::None;
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
  std::string_view a = Trim(set.substr(0, dash)), b = Trim(set.substr(dash + 1));
  if (a.empty()) {
    auto n = ParseUint(b);
    if (!n || *n == 0) return RangeResult::Unsatisfiable;
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return size == 0 ? RangeResult::Unsatisfiable : RangeResult::One;
  }
  auto start = ParseUint(a);
  if (!start || *start >= size) return RangeResult::Unsatisfiable;
  uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = ParseUint(b);
    if (!e || *e < *start) return RangeResult::Unsatisfiable;
    end = std::min(*e, size - 1);
  }
  out = {*start, end - *start + 1};
  return RangeResult::One;
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data,
                  std::optional<std::time_t> mtime) {
  Fields& h = w.Header();
  if (h.find(bhttp::field::content_type) == h.end()) {
    std::string_view type = ContentTypeByExtension(name);
    h.set(bhttp::field::content_type, type.empty() ? DetectContentType(data) : type);
  }
  if (mtime) {
    h.set(bhttp::field::last_modified, FormatHttpDate(*mtime));
    if ((r.method == "GET" || r.method == "HEAD")) {
      std::string ims = r.Header("If-Modified-Since");
      if (!ims.empty() && r.Header("If-None-Match").empty()) {
        if (auto t = ParseHttpDate(ims); t && *mtime <= *t) {
          h.erase(bhttp::field::content_type);
          h.erase(bhttp::field::content_length);
          w.WriteHeader(304);
          return;
        }
      }
    }
  }
  h.set(bhttp::field::accept_ranges, "bytes");
  std::string range = r.Header("Range");
  // A conditional range (If-Range) is answered in full: the content is
  // always the current one, which is what a client holding an old
  // validator needs.
  if (!range.empty() && r.Header("If-Range").empty() && (r.method == "GET" || r.method == "HEAD")) {
    ByteRange br;
    switch (ParseRange(range, data.size(), br)) {
      case RangeResult::Unsatisfiable:
        h.set(bhttp::field::content_range, fmt::format("bytes */{}", data.size()));
        PlainText(w, 416, "invalid range: failed to overlap");
        return;
      case RangeResult::One:
        h.set(bhttp::field::content_range,
              fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, data.size()));
        h.set(bhttp::field::content_length, std::to_string(br.length));
        w.WriteHeader(206);
        (void)w.Write(data.substr(br.start, br.length));
        return;
      case RangeResult::None:
        break;
    }
  }
  h.set(bhttp::field::content_length, std::to_string(data.size()));
  w.WriteHeader(200);
  (void)w.Write(data);
}

}  // namespace

Handler FileServer(std::shared_ptr<const FileTable> files) {
  return [files](ResponseWriter& w, Request& r) {
    std::string_view rp = r.route_path.empty() ? std::string_view(r.raw_path) : r.route_path;
    auto unescaped = PathUnescape(rp);
    if (!unescaped) {
      PlainText(w, 400, unescaped.error().Message());
      return;
    }
    std::string p = unescaped.value();
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    bool dir_request = p.back() == '/';
    std::string key = CleanPath(p).substr(1);  // "" is the root
    auto serve = [&](const std::string& k) -> bool {
      auto it = files->find(k);
      if (it == files->end()) return false;
      ServeContent(w, r, k, it->second, std::nullopt);
      return true;
    };
    if (dir_request || key.empty()) {
      if (!serve(key.empty() ? "index.html" : key + "/index.html")) NotFound(w, r);
      return;
    }
    if (serve(key)) return;
    auto it = files->lower_bound(key + "/");
    if (it != files->end() && it->first.compare(0, key.size() + 1, key + "/") == 0) {
      // A directory named without its slash: relative, so that it stays
      // right under whatever prefix the server was mounted at.
      std::string base = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
      w.Header().set(bhttp::field::location, PathEscape(base) + "/" + (r.query.empty() ? "" : "?" + r.query));
      w.WriteHeader(301);
      return;
    }
    NotFound(w, r);
  };
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  auto fail = [&](int err) {
    if (err == ENOENT || err == ENOTDIR) {
      NotFound(w, r);
    } else if (err == EACCES || err == EPERM) {
      PlainText(w, 403, "403 Forbidden");
    } else {
      PlainText(w, 500, "500 Internal Server Error");
    }
  };
  std::string file = path;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    file += file.empty() || file.back() == '/' ? "index.html" : "/index.html";
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(ENOENT);
    }
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ServeContent(w, r, file, data, st.st_mtim.tv_sec);
}

}  // namespace common::http
