/*
 * Implements the buffering writer and the in-memory recorder sink. Write collects body bytes in
 * buf_ and, once kBufferSize is reached, sends the header without a length and streams from then
 * on. Finish sends a header that has not gone out yet with the complete length, so a short answer
 * goes out in one piece. WriteHeader fixes the status and a snapshot of the header; Write, Flush
 * and Finish call it with 200 when no status was set. The first sink failure is kept in write_err_
 * and returned by every later call.
 */
#include "common/http/response_writer.hpp"

#include <charconv>

#include "common/http/file_server.hpp"

namespace common::http {

namespace {

bool StatusAllowsBody(int status) {
  // 1xx, 204 and 304 carry no body; every other code does, including ones StatusText does not
  // know.
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::optional<uint64_t> ParseLength(std::string_view v) {
  uint64_t n = 0;
  if (v.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Accepts only a whole unsigned decimal number: "12" -> 12. Empty text, trailing characters ("12
  // "), a sign and values that overflow uint64_t give nullopt.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

void ResponseWriter::WriteHeader(int status) {
  // Ignoring every later call is what makes the first status win.
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  // The header as it is now is the answer's; later changes to header_ are
  // deliberately lost, as callers of an answer already started expect.
  committed_ = header_;
  auto it = committed_.find(boost::beast::http::field::content_length);
  if (it != committed_.end()) {
    declared_length_ = ParseLength(std::string_view(it->value().data(), it->value().size()));
    // A Content-Length that does not parse is removed from the answer, so the writer falls back to
    // its own length or to streaming instead of sending the bad value.
    if (!declared_length_) committed_.erase(boost::beast::http::field::content_length);
  }
}

bool ResponseWriter::BodyAllowed() const { return StatusAllowsBody(status_); }

Error ResponseWriter::Fail(Error e) {
  // Only the first failure is kept. Buffered bytes are dropped because they can no longer be
  // delivered.
  if (!write_err_) write_err_ = e;
  buf_.clear();
  return write_err_;
}

Error ResponseWriter::Write(std::string_view data) {
  if (hijacked_) return Error::New("http: connection has been hijacked", ErrorKind::Closed);
  if (write_err_) return write_err_;
  if (finished_) return Error::New("http: write after the answer was finished", ErrorKind::Closed);
  if (status_ == 0) WriteHeader(200);
  // Checked before the empty-data shortcut, so even an empty write under a 204 reports an error.
  if (!BodyAllowed()) {
    return Error::New("http: request method or response status code does not allow body");
  }
  if (data.empty()) return {};
  // Declared 3 and already wrote "ab": bytes_ is 2, so "cd" would make 4 > 3 and is refused whole,
  // leaving room for exactly "c".
  if (declared_length_ && bytes_ + data.size() > *declared_length_) {
    return Error::New("http: wrote more than the declared Content-Length");
  }
  bytes_ += data.size();
  // Observers run before the HEAD shortcut, so they also see the body a HEAD answer would have
  // had.
  for (auto& fn : observers_) fn(data);
  if (head_) return {};  // counted for the log and the length, never sent
  buf_.append(data);
  // Once 32 KiB is buffered the header goes out without a complete length, and from then on every
  // Write at or above the threshold forwards the buffer.
  if (buf_.size() >= kBufferSize) {
    if (!header_sent_) {
      if (Error e = SendHeaderNow(std::nullopt)) return e;
    }
    return SendBuffered();
  }
  return {};
}

Error ResponseWriter::Flush() {
  if (hijacked_) return Error::New("http: connection has been hijacked", ErrorKind::Closed);
  if (write_err_) return write_err_;
  if (finished_) return {};
  if (status_ == 0) WriteHeader(200);
  if (!header_sent_) {
    if (Error e = SendHeaderNow(std::nullopt)) return e;
  }
  return SendBuffered();
}

Error ResponseWriter::SendHeaderNow(std::optional<uint64_t> complete_length) {
  header_sent_ = true;
  // The content type is sniffed only when the handler set none and there are buffered bytes; an
  // empty body gets no Content-Type at all.
  if (BodyAllowed() && !buf_.empty() &&
      committed_.find(boost::beast::http::field::content_type) == committed_.end()) {
    committed_.set(boost::beast::http::field::content_type, DetectContentType(buf_));
  }
  if (Error e = sink_.SendHeader(status_, committed_, complete_length)) return Fail(e);
  return {};
}

Error ResponseWriter::SendBuffered() {
  if (buf_.empty()) return {};
  std::string out;
  // Swapping leaves buf_ empty even when the send fails.
  out.swap(buf_);
  if (Error e = sink_.SendBody(out)) return Fail(e);
  return {};
}

Result<Hijacked> ResponseWriter::Hijack() {
  if (hijacked_) return Error::New("http: connection has been hijacked", ErrorKind::Closed);
  if (finished_) return Error::New("http: hijack after the answer was finished");
  // With no status written nothing is sent, and the new owner writes its own status line on the
  // raw connection.
  if (status_ != 0) {
    // What the handler wrote goes out before the connection changes hands.
    if (!header_sent_) {
      if (Error e = SendHeaderNow(std::nullopt)) return e;
    }
    if (Error e = SendBuffered()) return e;
  }
  auto conn = sink_.Hijack();
  if (!conn) return conn.error();
  // Set only after the sink succeeds, so a failed hijack leaves the writer usable.
  hijacked_ = true;
  return conn;
}

Error ResponseWriter::Finish() {
  // A repeated Finish, or one after Hijack, only reports the stored failure.
  if (finished_ || hijacked_) return write_err_;
  finished_ = true;
  if (status_ == 0) WriteHeader(200);
  if (write_err_) return write_err_;
  if (!header_sent_) {
    std::optional<uint64_t> length;
    // HEAD buffered nothing, so its length is the count of bytes the handler wrote; otherwise it
    // is the whole buffer, e.g. 5 after Write("hello"). Statuses without a body send no length.
    if (BodyAllowed()) length = head_ ? bytes_ : buf_.size();
    if (Error e = SendHeaderNow(length)) return e;
  }
  if (Error e = SendBuffered()) return e;
  if (Error e = sink_.Finish()) return Fail(e);
  return {};
}

Error ResponseRecorder::SendHeader(int s, const Fields& h, std::optional<uint64_t> complete_length) {
  status = s;
  header = h;
  content_length = complete_length;
  return {};
}

Error ResponseRecorder::SendBody(std::string_view data) {
  body.append(data);
  // One per non-empty piece sent, because SendBuffered skips an empty buffer; an answer sent in
  // one piece counts 1.
  ++flushes;
  return {};
}

Error ResponseRecorder::Finish() {
  finished = true;
  return {};
}

Result<Hijacked> ResponseRecorder::Hijack() {
  return Error::New("http: the recorder cannot be hijacked");
}

// Unknown codes give an empty text, which callers must be ready to print.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace common::http
