// A fake radio side for tests and benchmarks: what Cordwell is to the
// simulator, reduced to the protocol. It listens on a UNIX stream socket (in
// a lab directory under the simulator's discovery directory), accepts the
// simulator's connections, answers "getWirelessInfo" and "injectFrame", lets
// the test call "macRequest", "sendFrame", "wirelessDump", "hostnameRequest"
// and "ping" (or anything else, or raw bytes), and records every request the
// simulator sent.
//
// Deliberately independent of the simulator's own JSON-RPC code: it frames
// and matches messages itself, so a fault there cannot hide behind the same
// fault here.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/error.hpp"

namespace zephrin::testing {

using Millis = std::chrono::milliseconds;

// One request the simulator sent.
struct Received {
  int connection = 0;          // 1 for the first accepted connection, 2 for the next, ...
  std::string raw;             // the JSON text exactly as framed
  std::string method;
  boost::json::value params;   // null when absent
  bool has_params = false;
  std::chrono::steady_clock::time_point at;
};

class FakeRadio {
 public:
  enum class Inject {
    Ok,      // answer {"status":"injected"} (after inject_delay)
    Error,   // answer a JSON-RPC error with inject_error
    Ignore,  // never answer
    Close,   // close the connection
  };
  struct Options {
    // The result of "getWirelessInfo", as JSON text.
    std::string wireless_info = R"({"interfaces":[]})";
    bool answer_wireless_info = true;
    Inject inject = Inject::Ok;
    std::string inject_error = "radio refused the frame";
    Millis inject_delay{0};
    // Keep every "injectFrame" in Requests(). A long benchmark turns this
    // off and counts injections through OnInject instead.
    bool record_injects = true;
  };

  // Listens on `path`; its directory must exist. A stale file there is
  // replaced.
  static common::Result<std::unique_ptr<FakeRadio>> Listen(std::string path, Options options);
  static common::Result<std::unique_ptr<FakeRadio>> Listen(std::string path) { return Listen(std::move(path), Options()); }
  // Closes the listener and every connection and removes the socket file
  // when it is still the one this radio made.
  ~FakeRadio();
  FakeRadio(const FakeRadio&) = delete;
  FakeRadio& operator=(const FakeRadio&) = delete;

  const std::string& Path() const { return path_; }
  void SetOptions(const Options& o);

  // Connections accepted so far, and whether the newest is still open.
  int Connections() const;
  bool Connected() const;
  bool WaitConnections(int n, Millis limit);
  // Waits until the newest connection has been closed by the simulator.
  bool WaitDisconnected(Millis limit);

  // Calls `method` on the simulator over the newest connection and gives the
  // response's raw JSON text. `params_json` is sent as "params"; none leaves
  // it out. `id_json` overrides the id (a text id: "\"abc\"").
  common::Result<std::string> CallRaw(const std::string& method, std::optional<std::string> params_json,
                                      Millis limit = Millis(10000), std::optional<std::string> id_json = {});
  // The same, parsed; a JSON-RPC error response is an error with its message.
  common::Result<boost::json::value> Call(const std::string& method, std::optional<std::string> params_json,
                                          Millis limit = Millis(10000));
  // A notification: no id, no response.
  common::Error Notify(const std::string& method, std::optional<std::string> params_json);
  // Frames `json` and sends it; SendRaw sends bytes as they are.
  common::Error SendJSON(const std::string& json);
  common::Error SendRaw(const std::string& bytes);

  // The usual calls.
  common::Result<boost::json::value> MacRequest(std::optional<int> count = std::nullopt);
  common::Result<boost::json::value> SendFrame(const std::vector<uint8_t>& netlink_message, Millis limit = Millis(10000));
  common::Result<boost::json::value> WirelessDump(const std::vector<uint8_t>& netlink_message);
  common::Result<boost::json::value> HostnameRequest();
  common::Result<boost::json::value> Ping();

  // Requests the simulator sent, in arrival order.
  std::vector<Received> Requests() const;
  std::vector<Received> Requests(const std::string& method) const;
  bool WaitRequests(const std::string& method, size_t n, Millis limit);
  // Every response the simulator sent, in arrival order, raw, also those
  // that matched no call of ours.
  std::vector<std::string> Responses() const;
  // Runs on the connection's reader for every "injectFrame", before the answer.
  void OnInject(std::function<void(const Received&)> fn);

  // Closes our end of the newest connection (the radio side went away).
  void CloseConnection();
  // Closes the listener but leaves the socket file: a dead socket.
  void StopListening();

 private:
  struct Conn;
  FakeRadio(std::string path, int listen_fd, Options o);
  void acceptLoop();
  void readLoop(std::shared_ptr<Conn> c);
  void handle(const std::shared_ptr<Conn>& c, std::string text);
  std::shared_ptr<Conn> current() const;

  const std::string path_;
  int listen_fd_;
  int wake_fd_;  // eventfd that ends the accept loop
  ino_t inode_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Options opts_;                                    // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;        // guarded by mu_
  std::vector<Received> received_;                  // guarded by mu_
  std::vector<std::string> responses_;              // guarded by mu_
  std::map<std::string, std::optional<std::string>> pending_;  // id text -> response; guarded by mu_
  std::function<void(const Received&)> on_inject_;  // guarded by mu_
  uint64_t next_id_ = 1;                            // guarded by mu_
  std::atomic<bool> closing_{false};
};

// A UNIX stream socket listening at `path` (a stale file there is replaced),
// as a radio side listens: the descriptor.
common::Result<int> ListenRadioSocket(const std::string& path);

// A mac80211_hwsim frame message as a radio's driver hands it over:
// HWSIM_CMD_FRAME with the transmitter address, the frame, flags, the
// frequency and, when given, a signal.
std::vector<uint8_t> HwsimFrameMessage(const std::vector<uint8_t>& frame, uint32_t freq_mhz,
                                       std::optional<int32_t> signal_dbm = std::nullopt);

}  // namespace zephrin::testing
