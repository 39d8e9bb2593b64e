// The engine client: where the Docker engine is, how to reach it, and one
// HTTP/1.1 exchange per request over a fresh connection (UNIX socket, TCP, or
// TCP with TLS). Requests run synchronously on the calling thread; a
// cancelled context shuts the connection's socket down, which ends whatever
// read or write is blocked on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/docker/url.hpp"

namespace common::net {
class Conn;
}

namespace kavrin {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
// The API version this client speaks; never negotiated with the engine.
inline constexpr std::string_view kDefaultAPIVersion = "1.51";

struct EngineConfig {
  enum class Proto { Unix, Tcp };
  Proto proto = Proto::Unix;
  std::string host_text = std::string(kDefaultDockerHost);  // as given, for messages
  std::string socket_path = "/var/run/docker.sock";         // Unix
  std::string host;                                          // Tcp: name or address
  std::string port;                                          // Tcp
  std::string base_path;  // Tcp: a path the engine is served under ("" or "/x")
  std::string api_version = std::string(kDefaultAPIVersion);
  // TLS, on Tcp only. The engine's certificate is always checked against
  // ca_file and the host name; cert_file/key_file identify this client.
  bool tls = false;
  std::string ca_file, cert_file, key_file;
};

// Looks a variable up; none when unset.
using GetEnvFn = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> SystemGetEnv(const char* name);

// Reads DOCKER_HOST (unix:///path or tcp://host:port[/base]; default
// unix:///var/run/docker.sock), DOCKER_API_VERSION (default 1.51),
// DOCKER_CERT_PATH and DOCKER_TLS_VERIFY. TLS is used for a tcp:// host when
// either of the last two is set; the certificate directory is DOCKER_CERT_PATH,
// or ~/.docker when only DOCKER_TLS_VERIFY is set, and must hold "ca.pem",
// "cert.pem" and "key.pem".
common::Result<EngineConfig> EngineConfigFromEnv(const GetEnvFn& getenv = SystemGetEnv);


class EngineClient {
 public:
  struct Request {
    std::string method = "GET";
    std::string path;  // below the version prefix, already escaped: "/containers/x/json"
    Query query;
    std::string body;
    std::string content_type;  // "application/json" when a body is given and this is empty
    std::vector<std::pair<std::string, std::string>> headers;
    int body_fd = -1;  // when >= 0 the body is read from this descriptor, sent chunked
  };

  struct Response {
    int status = 0;
    std::string content_type;
    std::string body;
  };

  // Loads the TLS material; fails when it cannot be used.
  static common::Result<std::shared_ptr<EngineClient>> New(EngineConfig config);

  const EngineConfig& config() const { return config_; }

  // Sends the request and reads the whole answer. An answer of status 400 or
  // more is an error ("Error response from daemon: <message>"; a 404 has
  // ErrorKind::NotFound), and so is one of 1xx or 3xx other than 304
  // (UnexpectedAnswerError).
  common::Result<Response> Do(const common::ContextPtr& ctx, const Request& req) const;

  // As Do, but hands the body of a successful answer to on_data piece by piece
  // as it arrives. on_data's error stops the reading and is returned. None
  // once the whole body has been read; a body cut short is an error.
  common::Error Stream(const common::ContextPtr& ctx, const Request& req,
                       const std::function<common::Error(std::string_view)>& on_data) const;

  // Sends the request asking for the connection ("Upgrade: tcp") and, on 101
  // (or an older engine's 200), hands the connection over as a stream. Bytes
  // that came with the answer's header are the stream's first bytes. The
  // stream also ends when ctx is cancelled.
  common::Result<std::shared_ptr<HijackedStream>> Hijack(const common::ContextPtr& ctx,
                                                         const Request& req) const;

  ~EngineClient();

 private:
  struct Tls;
  explicit EngineClient(EngineConfig config);
  // A fresh connection to the engine: common/net's unix or tcp dial, then
  // the TLS handshake when TLS is configured.
  common::Result<std::unique_ptr<common::net::Conn>> Dial(const common::ContextPtr& ctx) const;
  std::string Target(const Request& req) const;

  EngineConfig config_;
  std::unique_ptr<Tls> tls_;
};

// The error of an engine answer with status >= 400 and body `body`.
common::Error EngineError(int status, std::string_view body, std::string_view target);
// The error of an answer whose status is neither a success nor an error
// (a redirection): the engine's refusal, "Error response from daemon: <what
// the body says>", or "unexpected status <status>" when the body says nothing.
common::Error UnexpectedAnswerError(int status, std::string_view body);

// NewEngineClient(config): the engine client for the program entry.
inline common::Result<std::shared_ptr<EngineClient>> NewEngineClient(EngineConfig config) {
  return EngineClient::New(std::move(config));
}

}  // namespace kavrin
