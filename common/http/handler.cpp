/*
 * Implements the small answers every service shares: plain-text and 404 replies, redirects, and
 * conversion between time_t and the HTTP date form. Redirect turns a location without a scheme
 * into an absolute path against the request's raw path and cleans it with CleanPath, keeping any
 * trailing slash and the query. It then escapes the result before it becomes the Location header.
 * The date functions work in UTC through gmtime_r and strptime/timegm.
 */
#include "common/http/handler.hpp"

#include <fmt/format.h>

namespace common::http {

namespace bhttp = boost::beast::http;

void PlainText(ResponseWriter& w, int status, std::string_view text) {
  Fields& h = w.Header();
  h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  // An earlier "Content-Length" would not match this body (text plus newline), so it is dropped.
  h.erase(bhttp::field::content_length);
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { PlainText(w, 404, "404 page not found"); }

namespace {

bool HasScheme(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return i > 0;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return false;
  }
  return false;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Header values must not carry raw control characters or bytes that a peer
// might read as the end of the header: escape them.
std::string EscapeHeaderValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Control bytes and bytes from 0x7f up become "%XX", so "\r\n" turns into "%0D%0A" and cannot
    // end the header line early.
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  bool network_path = url.size() >= 2 && url[0] == '/' && url[1] == '/';
  if (!HasScheme(url) && !network_path) {
    // An empty raw path counts as "/", so a relative location resolves from the root.
    std::string oldpath = r.raw_path.empty() ? "/" : r.raw_path;
    if (url.empty() || url[0] != '/') {
      // Keeps the request's directory part: raw path "/a/b" and location "c" give "/a/" + "c" =
      // "/a/c".
      url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    }
    // The query is split off so CleanPath sees only the path; it is appended again after cleaning.
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // Restores the trailing slash when CleanPath's result lacks it, so a directory location stays
    // a directory.
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Fields& h = w.Header();
  // If the caller already set a content type, the body is the caller's business: no type is added
  // and no HTML link is written.
  bool had_type = h.find(bhttp::field::content_type) != h.end();
  url = EscapeHeaderValue(url);
  h.set(bhttp::field::location, url);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.set(bhttp::field::content_type, "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD got the content type above but gets no body; other methods get neither.
  if (!had_type && r.method == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(url), StatusText(status)));
  }
}

}  // namespace common::http

namespace common::http {

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r breaks the time down as UTC, which the literal "GMT" in the format relies on.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  std::string text(s);
  // RFC 9110 5.6.7: IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    // A form matches only when it consumes the whole string (end points at the terminator). timegm
    // then reads the fields as UTC.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace common::http
