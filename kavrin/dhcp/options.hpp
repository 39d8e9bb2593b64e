// DHCPv4 options (RFC 2132): the codes this client sends or reads, the
// option area's encoding, and the decoders of the values it uses.
//
// The option area follows the magic cookie: a sequence of options, each a
// code byte, a length byte and that many data bytes, except code 0 (one pad
// byte, no length) and code 255 (end: nothing after it is read). An option
// whose length runs past the area makes the whole area malformed. An option
// that appears more than once is one option whose data is the
// concatenation of the pieces in order (RFC 3396), which is how servers
// carry values longer than 255 bytes (a long search list). Unknown codes are
// kept and never interpreted.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin::dhcp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// An IPv4 address in network byte order.
using Ip4 = std::array<uint8_t, 4>;

// "192.0.2.1".
std::string Ip4Text(const Ip4& ip);

// Option codes.
enum OptionCode : uint8_t {
  kOptionPad = 0,              // one byte of padding, no length
  kOptionSubnetMask = 1,       // 4 bytes
  kOptionRouter = 3,           // list of addresses, preferred first
  kOptionDomainNameServer = 6, // list of addresses, preferred first
  kOptionDomainName = 15,      // the client's domain, text
  kOptionRequestedAddress = 50,  // REQUEST: the offered address being asked for
  kOptionLeaseTime = 51,       // seconds, 32 bits
  kOptionOverload = 52,        // sname/file carry options; not read here
  kOptionMessageType = 53,     // 1 byte, see MessageType
  kOptionServerIdentifier = 54,  // the server's address; REQUEST names the chosen server
  kOptionParameterRequestList = 55,  // the option codes the client asks for
  kOptionDomainSearch = 119,   // RFC 3397: RFC 1035 names, compression allowed
  kOptionEnd = 255,            // end of the option area
};

// The values of option 53.
enum class MessageType : uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

// Decoded option area: code to (concatenated) data.
using Options = std::map<uint8_t, Bytes>;

// Reads an option area; "malformed options: ..." when an option runs past
// its end.
common::Result<Options> ParseOptions(ByteView area);

// Appends one option (split into pieces of at most 255 bytes, RFC 3396).
void AppendOption(Bytes& out, uint8_t code, ByteView data);

// Value decoders over the data of one option; none when the data does not
// have the option's form.
std::optional<Ip4> DecodeAddress(ByteView data);            // exactly 4 bytes
std::vector<Ip4> DecodeAddressList(ByteView data);          // a multiple of 4 bytes, else empty
std::optional<uint8_t> DecodeByte(ByteView data);           // exactly 1 byte
// Option 15: the text up to the first NUL byte (some servers end it with one).
std::string DecodeText(ByteView data);

// Option 119: the names of a domain search list in order, each as dotted
// text without the final dot. Labels are RFC 1035 length-prefixed strings; a
// name ends with a zero byte or with a compression pointer (two bytes, the
// top two bits set) to an earlier offset of the same option data, whose
// labels continue the name. The first pointer of a name must point before
// itself and every further one before the previous target, so a chain
// always ends. Fails (with the reason) on a label or pointer that runs past
// the data, a forward pointer, a length byte of a reserved type (a label
// of 64 bytes or more), or a name longer than 255 bytes.
common::Result<std::vector<std::string>> DecodeDomainSearch(ByteView data);

// Encodes names as option 119 data, without compression (tests and tools).
Bytes EncodeDomainSearch(const std::vector<std::string>& names);

}  // namespace kavrin::dhcp
