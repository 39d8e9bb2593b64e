#include "zephrin/server/fabric_server.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/log_capture_testing.hpp"
#include "zephrin/testing/test_database_testing.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"

namespace zephrin::server {
namespace {

using namespace std::chrono_literals;
using testing::FakeRadio;

constexpr auto kWait = 10s;

TEST(ChooseDatabasePath, TestInTheProgramPath) {
  EXPECT_EQ(chooseDatabasePath("/usr/bin/zephrin"), "/var/local/fenwold2/config/controller.db");
  EXPECT_EQ(chooseDatabasePath("/build/zephrin_test"), "/tmp/zephrin_test.db");
  EXPECT_EQ(chooseDatabasePath("./attest/zephrin"), "/tmp/zephrin_test.db");
}
// Counts the lines of the log that hold `text`.
int countLog(const testing::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& [severity, message] : log.Lines()) n += message.find(text) != std::string::npos;
  return n;
}

bool waitLog(const testing::LogCapture& log, const std::string& text, int times = 1) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (countLog(log, text) < times) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Holds a database file's exclusive lock: every other connection's query
// waits (up to its busy timeout) until Release.
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~DatabaseLock() {
    Release();
    sqlite3_close(db_);
  }
  bool Held() const { return held_; }
  void Release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// A radio joins while the node database keeps its position lookup waiting:
// the registry lock is not held across the query, so the frames between the
// radios already registered go on flowing meanwhile, and the new radio is
// registered with its position once the database answers.
TEST(FabricServer, FramesFlowWhileARadioJoinsAgainstALockedDatabase) {
  testing::TempDir tmp;
  const std::string disc = tmp / "d", db = tmp / "nodes-test.db";
  const std::string lab = testing::RandomUUID(), a = testing::RandomUUID(), b = testing::RandomUUID(),
                    c = testing::RandomUUID();
  testing::LogCapture log(1);
  // The interface events dial a port nothing listens on.
  ::setenv("WEBSERVER_URL", "http://127.0.0.1:9", 1);
  auto server = FabricServer::NewFabricServer(disc, db);
  ::unsetenv("WEBSERVER_URL");
  testing::NodeRows rows(db);
  rows.Put(a, 0, 0);
  rows.Put(b, 3, 4);
  rows.Put(c, 6, 8);
  // The server runs its discovery in a thread of the test, as the program
  // does in its main flow, until the end of the test stops it.
  std::thread discovery([&] { EXPECT_FALSE(server->startUDSDiscovery()); });
  struct Stopper {
    std::unique_ptr<FabricServer>& server;
    std::thread& discovery;
    ~Stopper() {
      server->Stop();
      discovery.join();
      if (!server->WaitTasks(10s)) {
        ADD_FAILURE() << "the server's tasks did not end";
        server.release();  // still in use by its tasks
      }
    }
  } stopper{server, discovery};
  ASSERT_TRUE(waitLog(log, "Scanning discovery directory and subdirectories: " + disc));
  std::filesystem::create_directories(disc + "/" + lab);

  std::vector<std::unique_ptr<FakeRadio>> radios;
  FakeRadio::Options onChannel6;
  onChannel6.wireless_info = R"j({"interfaces":[{"name":"wlan0","type":"managed","channel":"6 (2437 MHz)"}]})j";
  const auto radio = [&](const std::string& node) -> FakeRadio& {
    auto r = FakeRadio::Listen(disc + "/" + lab + "/" + node + ".sock", onChannel6);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    radios.push_back(std::move(*r));
    return *radios.back();
  };
  const auto send = [](FakeRadio& r, uint8_t n) {
    auto res = r.SendFrame(testing::HwsimFrameMessage({0x08, 0x02, 0x00, 0x00, n, 0x00}, 2437));
    ASSERT_TRUE(res.ok()) << res.error().Message();
  };

  FakeRadio& ra = radio(a);
  FakeRadio& rb = radio(b);
  for (FakeRadio* r : {&ra, &rb}) {
    ASSERT_TRUE(r->WaitConnections(1, kWait));
    ASSERT_TRUE(r->MacRequest(1).ok());
  }
  // Both registered and ready: a first frame goes through.
  send(ra, 1);
  ASSERT_TRUE(rb.WaitRequests("injectFrame", 1, kWait)) << log.Text();
  ASSERT_EQ(countLog(log, "Database lookup result: found=true"), 2) << log.Text();

  DatabaseLock lock(db);
  ASSERT_TRUE(lock.Held());
  FakeRadio& rc = radio(c);
  ASSERT_TRUE(rc.WaitConnections(1, kWait));
  ASSERT_TRUE(waitLog(log, "Looking up coordinates for node " + c));

  // The lookup waits for the database; the others' frames do not wait for it.
  send(ra, 2);
  ASSERT_TRUE(rb.WaitRequests("injectFrame", 2, kWait)) << log.Text();
  EXPECT_EQ(countLog(log, "Database lookup result:"), 2) << "the joining radio's lookup has ended already";
  EXPECT_TRUE(rc.Requests("getWirelessInfo").empty()) << "the joining radio was registered before its lookup ended";

  lock.Release();
  ASSERT_TRUE(waitLog(log, "Database lookup result: found=true, coordinates=(6.00, 8.00)")) << log.Text();
  ASSERT_TRUE(rc.WaitRequests("getWirelessInfo", 1, kWait));
  ASSERT_TRUE(rc.MacRequest(1).ok());
  send(ra, 3);
  ASSERT_TRUE(rc.WaitRequests("injectFrame", 1, kWait)) << log.Text();
  ASSERT_TRUE(rb.WaitRequests("injectFrame", 3, kWait));
}

}  // namespace
}  // namespace zephrin::server
