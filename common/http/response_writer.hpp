// The writer a handler answers through.
//
// The writer buffers the body. An answer whose handler returns without
// flushing goes out in one piece with "Content-Length"; a handler that calls
// Flush() or writes more than the buffer holds streams the body (chunked, or
// with the "Content-Length" it set itself). A handler that writes nothing
// gives 200 with an empty body.
//
// Header() is copied when the status is written (WriteHeader, or the first
// Write or Flush); changes made to it afterwards have no effect on the answer.
//
// A writer belongs to the thread that runs the handler; it is not safe for
// concurrent use.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/http/request.hpp"

namespace common::http {

// The connection, taken over by a handler (a WebSocket upgrade). The socket
// is in blocking mode and belongs to the server's I/O context, so it must be
// closed before the Server is destroyed; in practice the handler keeps it for
// as long as it runs, and the server waits for the handler.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  // Bytes the server had already read past the request (usually none).
  std::string buffered;
};

class ResponseWriter {
 public:
  // Where the answer goes: the server's connection, or a recorder in tests.
  class Sink {
   public:
    virtual ~Sink() = default;
    // The status line and header. `complete_length` is the whole body's
    // length when it is known now (the handler returned without flushing).
    virtual Error SendHeader(int status, const Fields& header,
                             std::optional<uint64_t> complete_length) = 0;
    virtual Error SendBody(std::string_view data) = 0;
    // The body is complete.
    virtual Error Finish() = 0;
    virtual Result<Hijacked> Hijack() = 0;
  };

  // Body bytes held before the answer starts streaming.
  static constexpr size_t kBufferSize = 32 * 1024;

  // `head`: the request was HEAD, so the body is counted but never sent.
  explicit ResponseWriter(Sink& sink, bool head = false) : sink_(sink), head_(head) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The answer's header fields, to be set before the status is written.
  Fields& Header() { return header_; }

  // Sets the status; the first call wins, later ones are ignored. A code
  // outside 100-999 is taken as 500.
  void WriteHeader(int status);

  // Appends to the body, writing status 200 first when none was written.
  // Fails after a write to the client failed, after Hijack, for HEAD-less
  // statuses that allow no body (1xx, 204, 304), and past a "Content-Length"
  // the handler declared.
  Error Write(std::string_view data);

  // Sends the header and what is buffered now; from here on the body streams.
  Error Flush();

  // The status written, or 0 while none was written.
  int Status() const { return status_; }
  // Body bytes accepted from the handler (also for HEAD).
  uint64_t BytesWritten() const { return bytes_; }
  bool HeaderWritten() const { return status_ != 0; }
  // The header fields of the answer as fixed when the status was written.
  const Fields& SentHeader() const { return committed_; }
  bool IsHijacked() const { return hijacked_; }
  // The first failure to write to the client, or none.
  const Error& WriteError() const { return write_err_; }

  // Hands the connection over. Anything already written is sent first. After
  // it, Write and Flush fail and the server no longer touches the
  // connection.
  Result<Hijacked> Hijack();

  // Called with every piece of body the handler writes (middleware that
  // records the start of an error answer).
  void OnWrite(std::function<void(std::string_view)> fn) { observers_.push_back(std::move(fn)); }

  // Completes the answer once the handler chain has returned: writes status
  // 200 if none was written, sends what is buffered and ends the body. The
  // server calls it; tests with a recorder call it too.
  Error Finish();
  bool Finished() const { return finished_; }

 private:
  bool BodyAllowed() const;
  Error SendHeaderNow(std::optional<uint64_t> complete_length);
  Error SendBuffered();
  Error Fail(Error e);

  Sink& sink_;
  bool head_;
  Fields header_;
  Fields committed_;  // header_ as it was at WriteHeader
  int status_ = 0;
  bool header_sent_ = false;
  bool hijacked_ = false;
  bool finished_ = false;
  std::optional<uint64_t> declared_length_;  // from the handler's "Content-Length"
  uint64_t bytes_ = 0;
  std::string buf_;
  Error write_err_;
  std::vector<std::function<void(std::string_view)>> observers_;
};

// A sink that keeps the answer in memory, for handler tests without a
// network: `rec.w` is the writer to hand to the handler.
class ResponseRecorder : public ResponseWriter::Sink {
 public:
  explicit ResponseRecorder(bool head = false) : w(*this, head) {}
  Error SendHeader(int status, const Fields& header, std::optional<uint64_t> complete_length) override;
  Error SendBody(std::string_view data) override;
  Error Finish() override;
  Result<Hijacked> Hijack() override;

  int status = 0;                         // 0 until the header went out
  Fields header;                          // as sent
  std::optional<uint64_t> content_length; // the complete length, when it was known
  std::string body;
  bool finished = false;
  int flushes = 0;                        // SendBody calls
  ResponseWriter w;
};

// The text of a status code: 404 -> "Not Found"; empty when unknown.
std::string_view StatusText(int status);

}  // namespace common::http
