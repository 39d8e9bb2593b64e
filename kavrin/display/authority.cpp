/*
 * Creates the MIT-MAGIC-COOKIE-1 record of a node's X authority file and writes it, or a
 * placeholder, through ReplaceContent. A record is a family word followed by four fields, each
 * with a big-endian 16-bit length. WriteXAuthorityFile draws the cookie first and returns before
 * writing anything if that fails.
 */
#include "kavrin/display/authority.hpp"

#include <sys/random.h>

#include <cerrno>

#include "common/text/errno_text.hpp"
#include "common/text/hex.hpp"
#include "kavrin/display/files.hpp"

namespace kavrin::display {

namespace {

constexpr uint16_t kFamilyWild = 0xFFFF;

// Writes the low 16 bits of v big-endian; larger values lose their high bits, which is why the
// host name is cut to 0xFFFF bytes.
void put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void putField(std::string& out, std::string_view bytes) {
  put16(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string Cookie::Hex() const {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) common::text::AppendHexByte(s, b);
  return s;
}

common::Result<Cookie> GenerateCookie() {
  Cookie c;
  size_t got = 0;
  while (got < c.bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from where the last call
    // stopped.
    ssize_t n = ::getrandom(c.bytes.data() + got, c.bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::text::SysError("getrandom", "cookie", errno);
    got += static_cast<size_t>(n);
  }
  return c;
}

std::string AuthorityRecord(const std::string& hostname, const Cookie& cookie) {
  std::string out;
  put16(out, kFamilyWild);
  putField(out, hostname.substr(0, 0xFFFF));
  putField(out, "");
  putField(out, kCookieName);
  // For host 'h' the record is 2+3+2+20+18 = 45 bytes.
  putField(out, std::string_view(reinterpret_cast<const char*>(cookie.bytes.data()), cookie.bytes.size()));
  return out;
}

std::string AuthorityPath(const std::string& nodeDir) { return nodeDir + "/" + kAuthorityFile; }

common::Error WriteXAuthorityFile(const std::string& nodeDir, const std::string& hostname) {
  auto cookie = GenerateCookie();
  if (!cookie) return cookie.error();
  return WriteXAuthorityRecord(nodeDir, hostname, *cookie);
}

common::Error WriteXAuthorityRecord(const std::string& nodeDir, const std::string& hostname,
                                    const Cookie& cookie) {
  return ReplaceContent(AuthorityPath(nodeDir), AuthorityRecord(hostname, cookie), 0644);
}

common::Error WriteXAuthorityPlaceholder(const std::string& nodeDir) {
  return ReplaceContent(AuthorityPath(nodeDir), kAuthorityPlaceholder, 0644);
}

}  // namespace kavrin::display
