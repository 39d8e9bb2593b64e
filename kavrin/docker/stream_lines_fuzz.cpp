// Fuzz target: the engine's streaming answers as they arrive in pieces of
// a size the input chooses (so that every line end, carriage return and
// frame header can fall on a piece boundary): the event stream's lines, the
// progress lines of a pull folded into percentages as the image loaders do,
// and the multiplexed frames of an attach.
//
// Input: a byte choosing the stream, a byte giving the piece size (1 to
// 256), then the stream's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/docker/stream_lines.hpp"
#include "kavrin/images/progress.hpp"

namespace {

// A taken-over connection that hands out the input in pieces.
class Pieces final : public kavrin::HijackedStream {
 public:
  Pieces(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  common::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size()});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  common::Error Write(std::string_view) override { return {}; }
  common::Error WriteFor(std::string_view, int) override { return {}; }
  common::Error CloseWrite() override { return {}; }
  void Close() override {}

 private:
  std::string_view data_;
  size_t piece_;
};

void lines(std::string_view data, size_t piece, size_t max, const kavrin::LineSplitter::Fn& fn) {
  kavrin::LineSplitter splitter(max);
  while (!data.empty()) {
    auto p = data.substr(0, piece);
    data.remove_prefix(p.size());
    if (splitter.Feed(p, fn)) return;
  }
  (void)splitter.Finish(fn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::testing::DropDefaultLogs();
  common::testing::FuzzInput in(data, size);
  const uint8_t stream = in.Byte();
  const size_t piece = size_t{in.Byte()} + 1;
  std::string_view rest = in.Rest();
  switch (stream % 3) {
    case 0:
      lines(rest, piece, kavrin::kMaxEventLine, [](std::string_view line) {
        return kavrin::HandleEventLine(line, [](const kavrin::EventMessage&) {});
      });
      break;
    case 1: {
      kavrin::images::PullProgress progress("nginx:latest", common::testing::DroppingLogger(),
                                            [](int64_t, int64_t, int64_t) {});
      lines(rest, piece, kavrin::kMaxProgressLine, [&](std::string_view line) {
        progress(kavrin::DecodeJSONMessage(line));
        return common::Error();
      });
      (void)progress.Failure();
      break;
    }
    case 2: {
      Pieces s(rest, piece);
      (void)kavrin::Demultiplex(s, [](kavrin::StdStream, std::string_view) {});
      break;
    }
  }
  return 0;
}
