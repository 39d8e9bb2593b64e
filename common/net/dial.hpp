// Dialling: a UNIX socket, a TCP address, and the TLS client handshake over a
// dialled TCP socket. Each call blocks on the calling thread and ends when
// its context is cancelled (the connect is polled together with the
// context's wake descriptor; the TLS handshake is woken by shutting the
// socket down from the context's callback), or when its deadline passes.
//
// Texts: a failure names the step the way the engine's and the web server's
// own Go clients do ("dial unix /x.sock: connect: no such file or
// directory", "dial tcp 127.0.0.1:2376: connect: connection refused",
// "lookup nohost: Name or service not known"); a cancelled context gives the
// context's own error, a passed deadline an error of kind Timeout ("... i/o
// timeout"). Callers add what they were dialling for.
//
// TLS trust: a client context made by NewTlsClientContext always verifies the
// peer's chain, against the given CA file or, without one, against OpenSSL's
// default verify paths (so SSL_CERT_FILE and SSL_CERT_DIR choose the
// authorities). There is no way to turn verification off. The handshake also
// checks the host name (an IP literal against the certificate's IP entries)
// and sends it as the server name (names only).
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/net/conn.hpp"

namespace common::net {

// Connects to the UNIX socket at `path`, of `type` (SOCK_STREAM or
// SOCK_SEQPACKET). A full listen queue (EAGAIN) is waited out: the peer is
// there, just busy. Errors: "socket: ...", "dial unix <path>: connect: ...".
Result<std::unique_ptr<FdConn>> DialUnix(Context& ctx, const std::string& path,
                                         int type = SOCK_STREAM);

// Looks `host` up and connects to the first of its addresses that answers on
// `port` (a number). The socket has TCP_NODELAY set: interactive bytes go out
// as they are written. The deadline and the context end the name lookup too
// ("lookup <host>: i/o timeout"); a name is looked up on a thread of its
// own, which a lookup given up on leaves to finish alone.
Result<std::unique_ptr<FdConn>> DialTcp(Context& ctx, const std::string& host,
                                        const std::string& port,
                                        std::optional<Clock::time_point> deadline = std::nullopt);

// What a TLS client trusts and shows. Empty ca_file: the default verify paths.
// cert_file and key_file, both or neither, identify the client.
struct TlsClientFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// A client context for TLS 1.2 and later that verifies its peer. Errors:
// "could not read CA certificate <file>: ...", "could not load X509 key pair
// <file>: ...".
Result<std::shared_ptr<asio::ssl::context>> NewTlsClientContext(const TlsClientFiles& files = {});

// Takes over the connected TCP socket of `tcp` and shakes hands as a TLS
// client of `host`. A failed handshake's error text is the TLS library's
// reason ("certificate verify failed"); the caller says which peer it was.
Result<std::unique_ptr<TlsConn>> ClientHandshake(Context& ctx,
                                                 std::shared_ptr<asio::ssl::context> ssl,
                                                 std::unique_ptr<FdConn> tcp,
                                                 const std::string& host,
                                                 std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace common::net
