// One client connection of a line and its two directions.
//
// The accepting task of the line serves one client at a time: it starts the
// container-to-client task, which opens the container side (the console
// attach, or a new shell exec) and copies from it to the client, and then
// runs the client-to-container direction itself, polling the client every
// Timings::clientPoll so that it notices the end of the service context.
// When that direction ends (the client left, the container side ended, the
// context was cancelled) the accepting task shuts both ends down and takes
// the next client; the container-to-client task ends on its own. A write
// into the container that waits (its process does not read its input) ends
// when the client leaves, and what it had not written is dropped: the next
// client never waits for the container on behalf of one that has gone.
// The other way round, a client that takes none of the container's output
// for Timings::clientStall counts as gone: the container side, which waits
// for its output to be taken (and its end with it), is never held for long.
//
// On the auxiliary line a shell that ends is replaced by a new one on the
// same connection, after the text "Connection closed, restarting
// shell...\r\n\n". Input the client sends meanwhile waits for the new shell.
// Our own close of the stream or the end of the service context never
// counts as the shell's end. The shell of a connection is killed (after its
// exec has been inspected again) on every way out of the connection.
//
// A console client that ends its input (a half-close, or a close after
// its last bytes) has the attach's input ended the same way: the engine
// hands the container what is still on its way and then ends the attach,
// which this connection waits for, up to Timings::inputDrain, before it
// closes the attach. A close at once would drop what the engine still held.
// Meanwhile the container's output goes on to the client while it takes it,
// and is dropped once it does not.
//
// The client socket is shut down, never closed, by whichever direction ends
// first; the descriptor is closed when both have let go of the connection.
//
// Locks: the connection's own mutex guards its container stream; it is never
// held while reading, writing or opening.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/log/log.hpp"
#include "common/net/conn.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/lines/line_env.hpp"
#include "kavrin/lines/openers.hpp"

namespace kavrin::lines {

// What the client sees when its shell has ended and a new one starts.
inline constexpr std::string_view kRestartText = "Connection closed, restarting shell...\r\n\n";

// Each direction copies through one buffer of this size.
inline constexpr size_t kLineBuffer = 8192;

class lineConn : public std::enable_shared_from_this<lineConn> {
 public:
  // `conn` is the accepted client socket.
  lineConn(LineEnvPtr env, hjrFunc hjr, std::unique_ptr<common::net::FdConn> conn,
           std::string socketPath, common::log::Logger log, std::shared_ptr<const LineNode> cfg);
  lineConn(const lineConn&) = delete;
  lineConn& operator=(const lineConn&) = delete;

  // Serves the client to its end, on the calling (accepting) task; starts
  // the day-0 command when this is the first connection since the start.
  static void handleConnection(const std::shared_ptr<lineConn>& c);

 private:
  // Ended: the connection ends (the other direction, the context); HungUp:
  // the client left while its bytes waited for the container.
  enum class Delivery { Written, Failed, Ended, HungUp };

  void readFromContainerAndWriteToSocket();
  void readFromSocketAndWriteToContainer();
  // True: end this direction.
  bool handleSocketReadError(const common::Error& err, const common::log::Logger& log);
  bool handleContainerReadError(const common::Result<size_t>& read, const common::log::Logger& log);
  // The auxiliary line's new shell after the old one ended; false when it
  // could not be opened (the client has been told why).
  bool restartShell();

  // Writes all of `data` to the client; fails once the client has taken
  // nothing for Timings::clientStall.
  common::Error writeToSocket(std::string_view data);
  // Writes `data` to the container stream, waiting while it has not been
  // opened yet or is being replaced.
  Delivery writeToContainer(std::string_view data, common::Error& err);
  void storeStream(const OpenedStream& opened);
  std::shared_ptr<HijackedStream> currentStream();
  // Wakes both directions: nothing more comes from or goes to the client.
  void shutdownSocket();
  // The console's input has ended: ends the attach's input and waits,
  // bounded, for the engine to end the attach.
  void drainConsole();
  void closeStream();
  // The container-to-client task's way out.
  void finish(const common::log::Logger& log);

  const LineEnvPtr env_;
  const hjrFunc hjr_;
  const std::unique_ptr<common::net::FdConn> conn_;  // closed when both directions are done
  const std::string socketPath_;
  const common::log::Logger log_;
  const std::shared_ptr<const LineNode> cfg_;
  const bool console_;

  std::mutex mu_;
  std::condition_variable cv_;                      // signals changes of the four below
  std::shared_ptr<HijackedStream> hjrConn_;         // mu_; none until opened, and while replaced
  std::optional<ExecInspectJSON> inspect_;          // mu_; the shell's exec, none for the console
  uint64_t gen_ = 0;                                // mu_; counts the streams stored
  bool restarting_ = false;                         // mu_; a new shell is being opened
  bool ended_ = false;                              // mu_; the container-to-client task is ending
  std::atomic<bool> doneCh_{false};                 // the client-to-container direction ended
  std::atomic<bool> draining_{false};               // the console's input ended; its output is read to the end

  std::unique_ptr<char[]> toClient_;  // kLineBuffer bytes each
  std::unique_ptr<char[]> toContainer_;
};

// The line type of a socket path: its base name without the extension
// ("con" for ".../con.sock", "aux" for ".../aux.sock").
std::string getLineType(std::string_view path);

// Whether the error is, or wraps, a reset connection (ECONNRESET).
bool isConnReset(const common::Error& err);
// Whether the error is, or wraps, a broken pipe (EPIPE).
bool isBrokenPipe(const common::Error& err);

}  // namespace kavrin::lines
