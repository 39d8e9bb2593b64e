// The zephrin-fake-radio program as a user meets it: two of them on one
// channel, sending a frame at an interval through the real zephrin, hear
// each other, and a client of the live feed sees the frames of both. Also
// the program's own refusals.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/program_testing.hpp"
#include "common/testing/wait_testing.hpp"
#include "zephrin/testing/capture_peers_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"
#include "common/text/base64.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string fakeRadioBinary() { return std::filesystem::path(ZephrinBinary()).parent_path() / "zephrin-fake-radio"; }

bool contains(const Bytes& haystack, const std::string& needle) {
  // Matches the needle's bytes anywhere in the haystack; an empty needle matches any non-empty
  // haystack.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The frames the simulator injected into a fake radio program: the
// "injectFrame" lines of its standard output, each a base64 hwsim message.
std::vector<Bytes> injectedMessages(const common::testing::Program& p) {
  // Lines that are not JSON objects, other methods, non-string params and params that fail to
  // decode are all skipped, so the result holds only the decodable injections, in output order.
  std::vector<Bytes> out;
  std::istringstream lines(p.Stdout());
  std::string line;
  while (std::getline(lines, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const auto* m = o.if_contains("method");
    const auto* params = o.if_contains("params");
    if (!m || *m != "injectFrame" || !params || !params->is_string()) continue;
    if (auto b = common::text::Base64Decode(std::string_view(params->as_string()))) out.push_back(*b);
  }
  return out;
}

// The fake radio writes "zephrin-fake-radio <node>.sock frame <n>" into each frame it sends, so
// finding that text with the sender's node name in any injected message means a frame from that
// sender reached this radio.
bool heardFrom(const common::testing::Program& p, const std::string& sender) {
  for (const auto& m : injectedMessages(p))
    if (contains(m, "zephrin-fake-radio " + sender + ".sock frame ")) return true;
  return false;
}

// The feed records' 802.11 frames.
std::vector<Bytes> feedFrames(const CapturePeer& c) {
  std::vector<Bytes> out;
  for (const auto& r : c.Records("msg")) {
    // Each "msg" record's data is itself JSON text whose "data" is the base64 frame; parse and
    // as_object throw on malformed text, failing the test rather than skipping the record.
    auto rec = boost::json::parse(std::string(r.at("data").as_string())).as_object();
    if (auto b = common::text::Base64Decode(std::string_view(rec.at("data").as_string()))) out.push_back(*b);
  }
  return out;
}

class FakeRadioProgramTest : public LabFixture {
 protected:
  // Each program gets SIGTERM and must exit with code 0 within kWait, its stderr printed
  // otherwise; they are stopped before the fixture's own teardown runs.
  void TearDown() override {
    for (auto& p : programs) {
      p->Signal(SIGTERM);
      auto st = p->WaitExit(kWait);
      EXPECT_TRUE(st.has_value() && st->code == 0) << p->Stderr();
    }
    programs.clear();
    LabFixture::TearDown();
  }

  common::testing::Program& fakeRadio(const std::string& lab, const std::string& node, std::vector<std::string> args) {
    // The socket goes to disc/lab/node.sock, so the lab directory must exist before the program
    // creates its socket there.
    std::filesystem::create_directories(disc + "/" + lab);
    common::testing::ProgramOptions o;
    o.path = fakeRadioBinary();
    o.args = {"-socket", disc + "/" + lab + "/" + node + ".sock"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto p = common::testing::Program::Start(std::move(o));
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // The returned reference points into a unique_ptr, so it stays valid as more programs are
    // added, until TearDown clears the list.
    programs.push_back(std::move(*p));
    return *programs.back();
  }

  std::vector<std::unique_ptr<common::testing::Program>> programs;
};

TEST_F(FakeRadioProgramTest, TwoSendingRadiosHearEachOtherAndTheFeedSeesBoth) {
  start();
  auto feed = CapturePeer::Feed(tmp.path(), url("/rpcap"));
  ASSERT_TRUE(feed.ok()) << feed.error().Message();
  // Every feed client first gets the test record, so one record means the client is connected
  // before any radio sends.
  ASSERT_TRUE((*feed)->WaitRecords("msg", 1, kWait)) << (*feed)->Stderr();  // the test record

  const std::string lab = RandomUUID(), a = RandomUUID(), b = RandomUUID();
  rows.Put(a, 0, 0);
  // The two nodes are 50 units apart: a 30, 40 right triangle.
  rows.Put(b, 30, 40);
  auto& ra = fakeRadio(lab, a, {"-channel", "6", "-send-every-ms", "100"});
  auto& rb = fakeRadio(lab, b, {"-channel", "6", "-send-every-ms", "100"});
  ASSERT_TRUE(waitReady(a)) << z->Stderr();
  ASSERT_TRUE(waitReady(b)) << z->Stderr();
  // The wireless state the option reports.
  auto interfaces = http("GET", "/interfaces/" + lab);
  EXPECT_EQ(interfaces.status, 200);
  // Channel 6 is reported together with its centre frequency, 2437 MHz.
  EXPECT_THAT(interfaces.body, HasSubstr(R"j("channel":"6 (2437 MHz)")j")) << interfaces.body;

  EXPECT_TRUE(common::testing::WaitFor([&] { return heardFrom(ra, b); }, kWait)) << ra.Stdout() << ra.Stderr();
  EXPECT_TRUE(common::testing::WaitFor([&] { return heardFrom(rb, a); }, kWait)) << rb.Stdout() << rb.Stderr();
  // A radio does not hear its own frames.
  EXPECT_FALSE(heardFrom(ra, a));
  EXPECT_FALSE(heardFrom(rb, b));

  auto feedSaw = [&](const std::string& sender) {
    for (const auto& f : feedFrames(**feed))
      if (contains(f, "zephrin-fake-radio " + sender + ".sock frame ")) return true;
    return false;
  };
  EXPECT_TRUE(common::testing::WaitFor([&] { return feedSaw(a) && feedSaw(b); }, kWait)) << (*feed)->Stderr();
  // Frames keep coming, counted from 1.
  EXPECT_TRUE(common::testing::WaitFor(
      [&] {
        for (const auto& m : injectedMessages(rb))
          if (contains(m, "zephrin-fake-radio " + a + ".sock frame 5")) return true;
        return false;
      },
      kWait));
  EXPECT_EQ(ra.Stderr(), "");
  EXPECT_EQ(rb.Stderr(), "");
}

TEST_F(FakeRadioProgramTest, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The path is tmp plus 105 bytes of file name, longer than the 107-byte limit; the expected
  // message embeds the actual length.
  const std::string long_path = tmp / (std::string(100, 'n') + ".sock");
  // A too-long socket exits with status 1; each bad or conflicting option exits with status 2.
  const std::vector<Case> cases = {
      {{"-socket", long_path}, 1, "socket path too long (" + std::to_string(long_path.size()) + " bytes, at most 107)"},
      {{"-socket", tmp / "r.sock", "-channel", "15"}, 2, "invalid -channel 15"},
      {{"-socket", tmp / "r.sock", "-channel", "6", "-wireless-info", R"({"interfaces":[]})"}, 2,
       "-channel and -wireless-info both give the wireless state"},
      {{"-socket", tmp / "r.sock", "-send-every-ms", "-5"}, 2, "invalid -send-every-ms -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    common::testing::ProgramOptions o;
    o.path = fakeRadioBinary();
    o.args = c.args;
    auto run = common::testing::RunProgram(o, kWait);
    // run.error reports a failure of the run itself, apart from the program's exit status and
    // stderr checked next.
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.status.code, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace zephrin::testing
