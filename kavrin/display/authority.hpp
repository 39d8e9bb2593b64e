// The X authority file of a VNC node, "xauthority" in its node directory.
//
// It holds one record of the binary format that X servers and Xlib read:
//   family   16-bit big-endian, 0xFFFF: any address
//   address  16-bit big-endian length, then the container's host name
//   number   16-bit big-endian length 0: any display, so that one file
//            serves ":0" inside the node and ":<n>" for the VNC server
//   name     16-bit big-endian length, then "MIT-MAGIC-COOKIE-1"
//   data     16-bit big-endian length, then the 16 cookie bytes
// Xvfb (given it with -auth) admits only clients that present the cookie.
// The file is bind-mounted into the container, so it is always rewritten in
// place: a new file renamed over it would not be the one the node sees.
// Between creation and the first start it holds the placeholder "empty".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/core/error.hpp"

namespace kavrin::display {

inline constexpr const char* kAuthorityFile = "xauthority";
inline constexpr const char* kAuthorityPlaceholder = "empty";
inline constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";

// 16 bytes of the system's cryptographic random source; a new one at every
// display start. It goes only into the authority file, never into a log.
struct Cookie {
  std::array<uint8_t, 16> bytes{};
  // 32 lower-case hexadecimal digits, high half of each byte first.
  std::string Hex() const;
};
common::Result<Cookie> GenerateCookie();

// The record's bytes for `hostname`.
std::string AuthorityRecord(const std::string& hostname, const Cookie& cookie);

// "<nodeDir>/xauthority".
std::string AuthorityPath(const std::string& nodeDir);

// Replaces the file's content in place (0644 when created) with a record
// of a new cookie; a failure of the random source writes nothing.
common::Error WriteXAuthorityFile(const std::string& nodeDir, const std::string& hostname);
// The same with a given cookie.
common::Error WriteXAuthorityRecord(const std::string& nodeDir, const std::string& hostname,
                                    const Cookie& cookie);
// Replaces the content with the placeholder "empty" (0644 when created).
common::Error WriteXAuthorityPlaceholder(const std::string& nodeDir);

}  // namespace kavrin::display
