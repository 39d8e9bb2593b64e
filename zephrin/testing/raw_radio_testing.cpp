/*
 * Implements RawRadio with plain socket calls. Listen takes its descriptor from ListenRadioSocket
 * and Accept takes one connection; Write, WriteUntilStalled, Read and SeesEnd act on that
 * connection only when the test calls them. Read keeps unused bytes in buf_ across calls, so a
 * message split over several reads, or followed by the next one, is handed out whole and in order.
 */
#include "zephrin/testing/raw_radio_testing.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/testing/read_testing.hpp"
#include "zephrin/rpc/leb128.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"

namespace zephrin::testing {

namespace {

common::Error sysError(const char* what) { return common::Errorf("{}: {}", what, std::strerror(errno)); }

// Larger than the simulator's own limit: the radio is never the side that
// refuses a message.
constexpr uint64_t kMaxMessage = 64u << 20;

}  // namespace

common::Result<std::unique_ptr<RawRadio>> RawRadio::Listen(std::string path) {
  auto fd = ListenRadioSocket(path);
  if (!fd) return fd.error();
  return std::unique_ptr<RawRadio>(new RawRadio(std::move(path), *fd));
}

RawRadio::RawRadio(std::string path, int listen_fd) : path_(std::move(path)), listen_fd_(listen_fd) {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
}

RawRadio::~RawRadio() {
  if (fd_ >= 0) ::close(fd_);
  ::close(listen_fd_);
  struct stat st;
  // The file is removed only while it has the inode seen at construction, so a socket another
  // listener has since put at the path is left alone; if that first stat failed, nothing is
  // removed.
  if (inode_ != 0 && ::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

common::Error RawRadio::Accept(Millis limit) {
  pollfd p{listen_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return common::Error::New("no connection came");
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return sysError("accept");
  return {};
}

std::string RawRadio::Framed(std::string_view json) {
  std::string f;
  // The prefix is an unsigned LEB128 count of bytes: a 300-byte text gets 0xAC 0x02, and one under
  // 128 bytes gets a single byte.
  rpc::AppendUvarint(f, json.size());
  f += json;
  return f;
}

common::Error RawRadio::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an EPIPE error instead of SIGPIPE; a zero result is
    // also taken as failure.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

size_t RawRadio::WriteUntilStalled(std::string_view bytes, size_t times, Millis idle) {
  size_t written = 0;
  for (size_t i = 0; i < times; ++i) {
    std::string_view left = bytes;
    while (!left.empty()) {
      const ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Only a full buffer waits, for at most `idle`; if no room opens, the count so far is
      // returned. For 10 bytes and times 3, at most 30 are written.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(idle.count())) > 0) continue;
      }
      return written;  // stalled, or the connection failed
    }
  }
  return written;
}

common::Result<std::string> RawRadio::Read(Millis limit) {
  const auto until = common::testing::DeadlineIn(limit);
  for (;;) {
    // The prefix is decoded again from the start of buf_ on each pass, because nothing is taken
    // from buf_ until a whole message is there.
    rpc::UvarintDecoder d;
    size_t i = 0;
    bool have_len = false;
    while (i < buf_.size()) {
      const auto st = d.Feed(static_cast<uint8_t>(buf_[i++]));
      if (st == rpc::UvarintDecoder::State::Done) {
        have_len = true;
        break;
      }
      if (st == rpc::UvarintDecoder::State::Invalid) return common::Error::New("bad length prefix");
    }
    // Checked before the body is waited for, so a declared length above 64 MiB fails at once.
    if (have_len && d.Value() > kMaxMessage) return common::Error::New("message too long");
    if (have_len && buf_.size() - i >= d.Value()) {
      std::string text = buf_.substr(i, d.Value());
      buf_.erase(0, i + d.Value());
      return text;
    }
    const ssize_t n = common::testing::ReadSome(fd_, buf_, until, 1 << 20);
    if (n == 0) return common::Error::New("end of stream");
    if (n < 0) return sysError("read");
  }
}

bool RawRadio::SeesEnd(Millis limit) {
  const auto until = common::testing::DeadlineIn(limit);
  for (;;) {
    std::string got;
    const ssize_t n = common::testing::ReadSome(fd_, got, until, 1 << 20);
    if (n == 0) return true;
    // A failure other than the deadline's ETIMEDOUT also counts as the end.
    if (n < 0) return errno != ETIMEDOUT;
  }
}

}  // namespace zephrin::testing
