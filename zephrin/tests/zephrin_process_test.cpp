// The zephrin program as its peers meet it: a real process, several fake
// radio sides in a private discovery directory, the real framing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/text/base64.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
// Upper bound for every wait in this file on the program's logs, a radio's connections or the
// process exit; it is only reached when an expected event never happens.
constexpr auto kWait = 10s;

// True when stat succeeds, whatever kind of file the path names; the option tests use it to show
// that the discovery directory was never created.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Creates the path together with any missing parents; an existing directory is not an error, but
// other failures throw std::filesystem::filesystem_error.
void mkdirs(const std::string& p) { std::filesystem::create_directories(p); }

// Quotes the Base64 text so it can be passed verbatim as the JSON params of a raw call, as the
// sendFrame and wirelessDump cases do.
std::string b64(const std::vector<uint8_t>& b) { return "\"" + common::text::Base64Encode(b) + "\""; }

// The log line of the leveled logger carrying exactly `msg`.
std::string line(const std::string& msg) { return "] " + msg + "\n"; }

// Builds on LabFixture's tmp, disc, args and argv0 values, and adds helpers that start the
// program, put fake radios in the discovery directory and stop the program with a signal.
class ZephrinTest : public LabFixture {
 protected:
  // Starts the program (`extra` after the usual arguments) and waits for its
  // scan; unlike LabFixture::start it hands the program to the test, which
  // may run several.
  std::unique_ptr<ZephrinProcess> start(std::vector<std::string> extra = {}, ZephrinProcess::Options o = {}) {
    // The fixture's arguments come first and `extra` is appended after them; any args already set
    // in `o` are replaced.
    o.args = args();
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto p = ZephrinProcess::Start(tmp.path(), std::move(o));
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // On a failed start the test receives nullptr, which is why each caller checks the result with
    // ASSERT_TRUE before using it.
    if (!p) return nullptr;
    // Waiting for the scan line means each test's later checks run after the program has begun
    // scanning `disc`.
    EXPECT_TRUE((*p)->WaitLog("Scanning discovery directory and subdirectories: " + disc, kWait)) << (*p)->Stderr();
    return std::move(*p);
  }

  // `rel` is relative to `disc`, and the tests create its directories with mkdirs beforehand.
  std::unique_ptr<FakeRadio> radio(const std::string& rel, FakeRadio::Options o = {}) {
    auto r = FakeRadio::Listen(disc + "/" + rel, o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failure returns nullptr after the EXPECT has been reported, so the test shows the listen
    // error rather than only a crash.
    return r ? std::move(*r) : nullptr;
  }

  // Stops the program with the signal and expects an orderly exit.
  void stop(ZephrinProcess& z, int signo = SIGTERM) {
    z.Signal(signo);
    // An exit status of 0 within kWait counts as the orderly shutdown; the SIGINT case goes
    // through the same check.
    auto st = z.WaitExit(kWait);
    ASSERT_TRUE(st.has_value()) << "still running after SIGTERM\n" << z.Stderr();
    EXPECT_EQ(*st, 0) << z.Stderr();
  }
};

// ---------------------------------------------------------------------------
// Command line, start and stop

TEST_F(ZephrinTest, DashHPrintsTheUsageAndTouchesNothing) {
  // Only the first Options member, the arguments, is set. With "-h" the program prints its usage
  // to stdout and exits 0 before it creates the directory, as the final exists check shows.
  auto p = ZephrinProcess::Start(tmp.path(), {{"-virtio-discovery-dir", disc, "-h"}, {}, {}, {}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->WaitExit(kWait), 0);
  // The whole text is compared, so any change in the usage wording or spacing fails this test.
  EXPECT_EQ((*p)->Stdout(),
            "Zephrin - Multiplexes wireless traffic between cordwell clients\n"
            "\n"
            "Usage: Zephrin [options]\n"
            "\n"
            "Options:\n"
            "  -virtio-discovery-dir string Directory to monitor for UDS discovery (default /var/local/fenwold2/wireless)\n"
            "  -h, --help              Show this help message\n"
            "\n");
  EXPECT_EQ((*p)->Stderr(), "");
  EXPECT_FALSE(exists(disc));
}

// Unlike "-h", both long spellings produce the flag parser's listing on stderr, and that listing
// includes the logging flags checked below.
TEST_F(ZephrinTest, HelpGivesTheParsersListingOnStandardError) {
  for (const char* arg : {"-help", "--help"}) {
    auto p = ZephrinProcess::Start(tmp.path(), {{arg}, {}, {}, {}});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->WaitExit(kWait), 0) << arg;
    const std::string err = (*p)->Stderr();
    // rfind at position 0 checks that stderr begins with the header rather than merely containing
    // it.
    EXPECT_EQ(err.rfind("Usage of zephrin:\n", 0), 0u) << err;
    for (const char* opt : {"-virtio-discovery-dir string", "-listen string", "-logtostderr", "-v value", "-vmodule", "-log_dir", "-stderrthreshold"})
      EXPECT_NE(err.find(opt), std::string::npos) << arg << " lacks " << opt;
    EXPECT_EQ((*p)->Stdout(), "") << arg;
  }
}

// The cases are an unknown flag, a boolean flag given a value, a string flag with no value, and
// "-v" given a non-number. Each one must exit with status 2 and print usage without making the
// directory.
TEST_F(ZephrinTest, BadOptionsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"-nope"}, {"-h=maybe"}, {"--listen"}, {"-v", "loud"}};
  for (const auto& args : cases) {
    auto p = ZephrinProcess::Start(tmp.path(), {args, {}, {}, {}});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->WaitExit(kWait), 2) << args[0];
    EXPECT_NE((*p)->Stderr().find("Usage of zephrin:"), std::string::npos) << args[0];
    EXPECT_FALSE(exists(disc));
  }
}

TEST_F(ZephrinTest, ListenAddressInUseEndsWithStatusOne) {
  // Binding loopback with port 0 lets the kernel pick a free port; getsockname then reads the
  // chosen port back into `a`.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // "-logtostderr" sends the program's failure line to stderr, where the regex below looks for it.
  auto p = ZephrinProcess::Start(tmp.path(), {{"-virtio-discovery-dir", disc, "-listen", addr, "-logtostderr"}, {}, {}, {}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->WaitExit(kWait), 1);
  ::close(fd);
  // The expected line carries a plain date and time with no leveled "]" prefix, and ends in the
  // kernel's "in use" text.
  const std::regex plain("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d listen tcp " + addr + ": [^\n]*in use\n");
  EXPECT_TRUE(std::regex_search((*p)->Stderr(), plain)) << (*p)->Stderr();
}

TEST_F(ZephrinTest, DiscoverySetUpFailureEndsWithServerFailed) {
  // A regular file in the middle of the path makes directory creation fail with "Not a directory"
  // on the parent path tmp/file.
  std::ofstream(tmp / "file") << "not a directory";
  const std::string bad = tmp / "file/d";
  auto p = ZephrinProcess::Start(tmp.path(), {{"-virtio-discovery-dir", bad, "-listen", "127.0.0.1:0", "-logtostderr"}, {}, {}, {}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->WaitExit(kWait), 1);
  const std::regex plain("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Server failed: failed to create discovery directory " +
                         bad + ": mkdir " + tmp / "file" + ": Not a directory\n");
  EXPECT_TRUE(std::regex_search((*p)->Stderr(), plain)) << (*p)->Stderr();
}

// One case runs the program through the fixture's argv0, which holds "test", and an empty
// WEBSERVER_URL; the other uses a plain argv0 and an explicit URL. The expected database and URL
// differ between them.
TEST_F(ZephrinTest, DatabaseFileAndWebServerURLAtStart) {
  // Started through a path holding "test" (the fixture's argv0), the
  // program takes the test database.
  const std::string as_test = argv0;
  const std::string as_plain = plainArgv0;
  const struct {
    std::string argv0;
    std::vector<std::string> env;
    std::string db;
    std::string url;
  } cases[] = {
      {as_test, {"WEBSERVER_URL="}, "/tmp/zephrin_test.db", "https://localhost:443"},
      {as_plain, {"WEBSERVER_URL=http://127.0.0.1:9"}, "/var/local/fenwold2/config/controller.db", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    ZephrinProcess::Options o;
    o.argv0 = c.argv0;
    o.extra_env = c.env;
    auto z = start({}, o);
    ASSERT_TRUE(z);
    const std::string err = z->Stderr();
    // The production case depends on the host: without /var/local/fenwold2/config the database
    // cannot be opened and the program continues without it; otherwise table creation is skipped.
    if (c.db == "/tmp/zephrin_test.db") {
      EXPECT_NE(err.find(line("Creating tables for test database: " + c.db)), std::string::npos) << err;
    } else if (!exists("/var/local/fenwold2/config")) {
      // The controller's directory is not on this host: the database cannot be opened.
      EXPECT_NE(err.find(line("Failed to initialize database manager: failed to ping database " + c.db +
                              ": unable to open database file")),
                std::string::npos)
          << err;
      EXPECT_NE(err.find(line("Continuing without database - all nodes will use default coordinates (0,0)")),
                std::string::npos);
    } else {
      EXPECT_NE(err.find(line("Skipping table creation for production database: " + c.db)), std::string::npos) << err;
    }
    EXPECT_NE(err.find(line("Webserver URL for events: " + c.url)), std::string::npos) << err;
    stop(*z, SIGINT);
    // The line is read after stop, so it confirms that the SIGINT path ends with the server's own
    // stop message.
    EXPECT_NE(z->Stderr().find(line("FabricServer stopped.")), std::string::npos);
  }
}

TEST_F(ZephrinTest, SigtermStopsWithSessionsConnected) {
  mkdirs(disc + "/lab");
  auto a = radio("lab/a.sock");
  auto b = radio("lab/b.sock");
  auto z = start();
  ASSERT_TRUE(z);
  ASSERT_TRUE(a->WaitConnections(1, kWait));
  ASSERT_TRUE(b->WaitConnections(1, kWait));
  ASSERT_TRUE(a->MacRequest().ok());
  // Client 2 is the second session to register, so waiting for it means both radios have sessions
  // before the signal arrives.
  ASSERT_TRUE(z->WaitLog("] Client 2 connected via RPC from", kWait));

  z->Signal(SIGTERM);
  auto st = z->WaitExit(kWait);
  ASSERT_TRUE(st.has_value()) << z->Stderr();
  EXPECT_EQ(*st, 0);
  EXPECT_TRUE(a->WaitDisconnected(kWait));
  EXPECT_TRUE(b->WaitDisconnected(kWait));
  const std::string err = z->Stderr();
  const std::regex notice("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Received shutdown signal, stopping server...\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, notice)) << err;
  const size_t stopped = err.find(line("FabricServer stopped."));
  ASSERT_NE(stopped, std::string::npos);
  // The shutdown notice must come before "FabricServer stopped.", which shows that the signal
  // handler's message starts the stop sequence.
  EXPECT_LT(static_cast<size_t>(m.position(0)), stopped);
  // The sessions finished their clean-up before the process ended (their
  // ids follow the order in which they registered).
  EXPECT_TRUE(std::regex_search(err, std::regex("\\] Client [12] disconnected: a\n"))) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("\\] Client [12] disconnected: b\n"))) << err;
}

// ---------------------------------------------------------------------------
// Discovery

TEST_F(ZephrinTest, SocketsAtStartAndLaterAreDialledOnce) {
  // "a" is made now, so that "a/b" can be created under it later as a fresh watched directory.
  mkdirs(disc + "/labA");
  mkdirs(disc + "/a");
  auto n1 = radio("labA/n1.sock");
  auto n2 = radio("labA/n2.sock");
  auto root = radio("root.sock");
  // A socket whose name lacks ".sock" is never dialled; it is checked at the end by zero
  // connections and no "Discovered" line.
  auto plain = radio("labA/plain");  // a socket without the extension
  // A regular file with the extension is logged as ignored, by its name relative to the root, and
  // is never dialled.
  std::ofstream(disc + "/x.sock") << "a regular file";

  auto z = start();
  ASSERT_TRUE(z);
  for (auto* r : {n1.get(), n2.get(), root.get()}) ASSERT_TRUE(r->WaitConnections(1, kWait)) << r->Path();
  EXPECT_TRUE(z->WaitLog(line("Successfully connected to socket: " + disc + "/labA/n1.sock (labid=labA, nodeid=n1)"), kWait));
  EXPECT_TRUE(z->WaitLog(line("Successfully connected to socket: " + disc + "/root.sock (labid=default, nodeid=root)"), kWait));
  EXPECT_TRUE(z->WaitLog(line("Ignoring non-socket file in discovery directory root: x.sock"), kWait));

  // A new lab directory with a socket already inside, then one made later.
  mkdirs(disc + "/labB");
  // The socket appears right after its directory is made, and it must still be dialled.
  auto n3 = radio("labB/n3.sock");
  ASSERT_TRUE(n3->WaitConnections(1, kWait));
  // Waiting for the directory's event ensures that n4 is created while labB is already being
  // watched.
  ASSERT_TRUE(z->WaitLog("Filesystem event: CREATE " + disc + "/labB\n", kWait));
  auto n4 = radio("labB/n4.sock");
  ASSERT_TRUE(n4->WaitConnections(1, kWait));
  EXPECT_TRUE(z->WaitLog(line("Successfully connected to socket: " + disc + "/labB/n4.sock (labid=labB, nodeid=n4)"), kWait));

  // A symbolic link to a lab directory is no lab of its own, as at the
  // start: the lab's sockets keep their lab and are not dialled again.
  std::filesystem::create_directory_symlink("labB", disc + "/alias");
  // The link's own event is logged, but no socket path under "alias" may be dialled.
  ASSERT_TRUE(z->WaitLog("Filesystem event: CREATE " + disc + "/alias\n", kWait));
  auto n5 = radio("labB/n5.sock");
  ASSERT_TRUE(n5->WaitConnections(1, kWait));
  EXPECT_TRUE(z->WaitLog(line("Successfully connected to socket: " + disc + "/labB/n5.sock (labid=labB, nodeid=n5)"), kWait));
  EXPECT_EQ(z->CountLog("Discovered socket, connecting: " + disc + "/alias/"), 0);

  // Three levels down: the lab id is the socket's own directory.
  mkdirs(disc + "/a/b");
  // Waiting for the event makes sure a/b is watched before c.sock is made there.
  ASSERT_TRUE(z->WaitLog("Filesystem event: CREATE " + disc + "/a/b\n", kWait));
  auto deep = radio("a/b/c.sock");
  ASSERT_TRUE(deep->WaitConnections(1, kWait));
  // The lab id comes from the socket's immediate parent, "b", not from the top directory "a".
  EXPECT_TRUE(z->WaitLog(line("Successfully connected to socket: " + disc + "/a/b/c.sock (labid=b, nodeid=c)"), kWait));

  // Each radio must have exactly one connection and exactly one "Discovered" line, so duplicate
  // events from the scan, the watcher or the symlink would show up here.
  for (auto* r : {n1.get(), n2.get(), root.get(), n3.get(), n4.get(), n5.get(), deep.get()}) {
    EXPECT_EQ(r->Connections(), 1) << r->Path();
    EXPECT_EQ(z->CountLog(line("Discovered socket, connecting: " + r->Path())), 1) << r->Path();
  }
  EXPECT_EQ(plain->Connections(), 0);
  // The full path of x.sock must appear in no log line; only its short name appears in the ignore
  // message.
  EXPECT_EQ(z->CountLog(disc + "/x.sock\n"), 0);
  EXPECT_EQ(z->CountLog("Discovered socket, connecting: " + disc + "/labA/plain"), 0);
  stop(*z);
}

TEST_F(ZephrinTest, ADeadSocketIsTriedThreeTimesThenOnlyWhenMadeAgain) {
  mkdirs(disc + "/lab");
  const std::string path = disc + "/lab/dead.sock";
  {
    // The listener is stopped and the file moved aside inside this block. Moving it back after the
    // block leaves a socket file that nobody listens on, so each connect fails.
    auto r = radio("lab/dead.sock");
    r->StopListening();
    // Keep the file: a radio side whose listener died.
    ASSERT_EQ(::rename(path.c_str(), (path + ".keep").c_str()), 0);
  }
  ASSERT_EQ(::rename((path + ".keep").c_str(), path.c_str()), 0);
  auto z = start();
  ASSERT_TRUE(z);
  // The program logs this final failure after its retries run out; the connect error text after
  // "connect: " varies, so only the prefix is matched.
  ASSERT_TRUE(z->WaitLog("] Failed to connect to socket " + path + " after retries: dial unix " + path + ": connect: ", kWait))
      << z->Stderr();
  // Exactly three attempts are logged, each once, and there is never a fourth.
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(z->CountLog("] Connect attempt " + std::to_string(attempt) + " failed for " + path + ": "), 1) << attempt;
  EXPECT_EQ(z->CountLog("] Connect attempt 4"), 0);

  // Made again: the watcher reports it created and it is dialled.
  auto alive = radio("lab/dead.sock");
  // Creating the socket again produces a new creation event, which triggers a fresh dial that
  // succeeds.
  ASSERT_TRUE(alive->WaitConnections(1, kWait)) << z->Stderr();
  // The count of "attempt 1" lines is still 1, so the new dial succeeded on its first try.
  EXPECT_EQ(z->CountLog("] Connect attempt 1 failed for " + path + ": "), 1);
  stop(*z);
}

TEST_F(ZephrinTest, ARemovedSocketAndOneMadeAgainAtThePath) {
  mkdirs(disc + "/lab");
  const std::string path = disc + "/lab/n.sock";
  auto old_radio = radio("lab/n.sock");
  auto z = start();
  ASSERT_TRUE(z);
  ASSERT_TRUE(old_radio->WaitConnections(1, kWait));
  // A MAC is assigned as soon as the node connects, before the radio asks for one.
  ASSERT_TRUE(z->WaitLog(line("Assigned 1 MAC addresses to node n: [AA:00:6e:00:00:00]"), kWait));
  ASSERT_TRUE(old_radio->MacRequest().ok());

  // Removed: the node's state goes at once, the session stays.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The unlink alone clears the node's data and MACs, once each, while the old session still
  // answers a ping.
  ASSERT_TRUE(z->WaitLog(line("Socket removed: " + path), kWait));
  EXPECT_EQ(z->CountLog(line("Cleaned up data for disconnected client n (socket: " + path + ")")), 1);
  EXPECT_EQ(z->CountLog(line("Removed MAC addresses for node n")), 1);
  auto pong = old_radio->Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->as_string(), "pong");

  // Made again at the same path while the old session still runs.
  auto new_radio = radio("lab/n.sock");
  ASSERT_TRUE(new_radio->WaitConnections(1, kWait));
  // The socket made again gets a new session id, 2, even though session 1 is still open.
  ASSERT_TRUE(z->WaitLog("] Client 2 connected via RPC from rpc-client-n-", kWait));
  // The same MAC assignment must appear a second time, now for the new session.
  ASSERT_TRUE(z->WaitLog(line("Assigned 1 MAC addresses to node n: [AA:00:6e:00:00:00]"), kWait, 2));

  // The older session ends: the newer one keeps the node's state.
  old_radio->CloseConnection();
  ASSERT_TRUE(z->WaitLog(line("Client 1 disconnected: n"), kWait));
  // Closing the older session must not remove the node's MACs again, so the count stays at 1 and
  // the newer session still gets its MAC below.
  EXPECT_EQ(z->CountLog(line("Removed MAC addresses for node n")), 1) << z->Stderr();
  auto mac = new_radio->MacRequest();
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(boost::json::serialize(*mac), R"({"macs":["AA:00:6e:00:00:00"],"status":"success"})");

  new_radio->CloseConnection();
  ASSERT_TRUE(z->WaitLog(line("Client 2 disconnected: n"), kWait));
  // Only when the newest session ends are the MACs removed a second time.
  EXPECT_EQ(z->CountLog(line("Removed MAC addresses for node n")), 2);
  stop(*z);
}

TEST_F(ZephrinTest, ASocketMadeRemovedAndMadeAgainQuicklyIsDialledOnce) {
  mkdirs(disc + "/lab");
  auto z = start();
  ASSERT_TRUE(z);
  const std::string path = disc + "/lab/n.sock";
  // All three within the pause that follows a creation event: the dial of
  // the first creation would find the second socket.
  auto first = radio("lab/n.sock");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = radio("lab/n.sock");
  ASSERT_TRUE(second->WaitConnections(1, kWait)) << z->Stderr();
  // This removal runs after everything queued for the path before it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Each of the two unlinks produces its own "Socket removed" line, and the test waits until both
  // have appeared.
  ASSERT_TRUE(z->WaitLog(line("Socket removed: " + path), kWait, 2)) << z->Stderr();
  EXPECT_EQ(second->Connections(), 1) << z->Stderr();
  EXPECT_EQ(first->Connections(), 0);
  // Two creation events for the same path still lead to a single dial.
  EXPECT_EQ(z->CountLog(line("Discovered socket, connecting: " + path)), 1) << z->Stderr();
  stop(*z);
}

TEST_F(ZephrinTest, ALabDirectoryRenamedKeepsFindingItsSockets) {
  mkdirs(disc + "/lab");
  auto before = radio("lab/m.sock");
  auto z = start();
  ASSERT_TRUE(z);
  ASSERT_TRUE(before->WaitConnections(1, kWait));
  // The rename is logged as a CREATE of the new name.
  ASSERT_EQ(::rename((disc + "/lab").c_str(), (disc + "/lab2").c_str()), 0);
  ASSERT_TRUE(z->WaitLog("Filesystem event: CREATE " + disc + "/lab2\n", kWait)) << z->Stderr();
  // Events are handled in order: once this one is logged, the renamed
  // directory's own has been.
  mkdirs(disc + "/after");
  ASSERT_TRUE(z->WaitLog("Filesystem event: CREATE " + disc + "/after\n", kWait)) << z->Stderr();

  // A socket made inside the renamed directory takes "lab2" as its lab id.
  auto r = radio("lab2/n.sock");
  ASSERT_TRUE(r->WaitConnections(1, kWait)) << z->Stderr();
  EXPECT_TRUE(z->WaitLog(line("Successfully connected to socket: " + disc + "/lab2/n.sock (labid=lab2, nodeid=n)"), kWait));
  // No log line may name the old directory with the new socket's name, so the program is not
  // watching the renamed directory under its old path.
  EXPECT_EQ(z->CountLog(disc + "/lab/n.sock"), 0) << z->Stderr();
  stop(*z);
}

// ---------------------------------------------------------------------------
// Sessions and methods

TEST_F(ZephrinTest, ServedMethodsAnswerInTheirExactForm) {
  // The socket is named after the node id, so the node id in the logs is this UUID.
  const std::string node = "3f2b8c4e-1d2a-4b7e-9c1f-5a6b7c8d9e0f";
  mkdirs(disc + "/lab1");
  auto r = radio("lab1/" + node + ".sock");
  auto z = start();
  ASSERT_TRUE(z);
  // The program calls getWirelessInfo on each new connection; the radio waits for that first
  // request before the test's own calls begin.
  ASSERT_TRUE(r->WaitRequests("getWirelessInfo", 1, kWait));
  // Our first call on the connection: id 0, no params member.
  EXPECT_EQ(r->Requests().front().raw, R"({"id":0,"jsonrpc":"2.0","method":"getWirelessInfo"})");
  EXPECT_TRUE(z->WaitLog(line("Assigned 1 MAC addresses to node " + node + ": [AA:96:4c:00:00:00]"), kWait));

  // 16 bytes is the smallest frame accepted: 15 bytes is rejected as too short.
  const std::vector<uint8_t> b15(15, 0xab), b16(16, 0xab);
  // The cases cover several points. A count of 4 still yields the node's single MAC. "null" and a
  // non-number count are served as a request for one MAC. A non-object or missing params gives an
  // error. Method names are escaped in the error text. The largest 64-bit id,
  // 18446744073709551615, is echoed back as a number.
  const struct {
    std::string method;
    std::optional<std::string> params;
    std::string id;
    std::string want;  // exact response text; a prefix when it ends with "*"
  } cases[] = {
      {"ping", std::nullopt, "1", R"({"id":1,"result":"pong","jsonrpc":"2.0"})"},
      {"ping", "[1,2]", R"("abc")", R"({"id":"abc","result":"pong","jsonrpc":"2.0"})"},
      {"macRequest", R"({"count":4})", "2", R"({"id":2,"result":{"macs":["AA:96:4c:00:00:00"],"status":"success"},"jsonrpc":"2.0"})"},
      {"macRequest", "null", "3", R"({"id":3,"result":{"macs":["AA:96:4c:00:00:00"],"status":"success"},"jsonrpc":"2.0"})"},
      {"macRequest", R"({"count":"x"})", "4", R"({"id":4,"result":{"macs":["AA:96:4c:00:00:00"],"status":"success"},"jsonrpc":"2.0"})"},
      {"macRequest", R"("x")", "5", R"({"id":5,"error":{"code":0,"message":"invalid MAC request parameters: *)"},
      {"macRequest", std::nullopt, "6", R"({"id":6,"error":{"code":0,"message":"invalid MAC request parameters: *)"},
      {"sendFrame", b64(b15), "7", R"({"id":7,"error":{"code":0,"message":"frame data too short: 15 bytes"},"jsonrpc":"2.0"})"},
      {"sendFrame", b64(b16), "8", R"({"id":8,"result":{"status":"received"},"jsonrpc":"2.0"})"},
      {"sendFrame", R"("!!!!")", "9", R"({"id":9,"error":{"code":0,"message":"invalid frame data: illegal base64 data at input byte 0"},"jsonrpc":"2.0"})"},
      {"sendFrame", std::nullopt, "10", R"({"id":10,"error":{"code":0,"message":"invalid frame data: *)"},
      {"sendFrame", "7", "11", R"({"id":11,"error":{"code":0,"message":"invalid frame data: *)"},
      {"wirelessDump", b64(b16), "12", R"({"id":12,"result":{"status":"processed"},"jsonrpc":"2.0"})"},
      {"wirelessDump", R"("A")", "13", R"({"id":13,"error":{"code":0,"message":"invalid wireless dump data: illegal base64 data at input byte 0"},"jsonrpc":"2.0"})"},
      {"wirelessDump", std::nullopt, "14", R"({"id":14,"error":{"code":0,"message":"invalid wireless dump data: *)"},
      {"hostnameRequest", std::nullopt, "15", R"({"id":15,"result":{"error":"hostname not found for node","status":"not_found"},"jsonrpc":"2.0"})"},
      {"fooBar", std::nullopt, "16", R"({"id":16,"error":{"code":0,"message":"unknown method \"fooBar\""},"jsonrpc":"2.0"})"},
      {"<b>&", std::nullopt, "17", R"({"id":17,"error":{"code":0,"message":"unknown method \"\u003cb\u003e\u0026\""},"jsonrpc":"2.0"})"},
      {"ping", std::nullopt, "18446744073709551615", R"({"id":18446744073709551615,"result":"pong","jsonrpc":"2.0"})"},
  };
  // CallRaw sends the id text and the params exactly as written and returns the response text
  // unchanged, so each comparison also checks member order and escaping.
  for (const auto& c : cases) {
    auto got = r->CallRaw(c.method, c.params, kWait, c.id);
    ASSERT_TRUE(got.ok()) << c.method << " " << c.id << ": " << got.error().Message();
    // A trailing "*" turns `want` into a prefix, which rfind at position 0 checks, because the
    // tail of some parser error messages varies.
    if (c.want.back() == '*')
      EXPECT_EQ(got->rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.id << ": " << *got;
    else
      EXPECT_EQ(*got, c.want) << c.id;
  }
  // One request asked for 4 MACs, and two (null and "x") were read as asking for 1; the two error
  // cases log no request line.
  EXPECT_EQ(z->CountLog(line("Client 1 (nodeid: " + node + ") requested 4 MAC addresses via RPC")), 1);
  EXPECT_EQ(z->CountLog(line("Client 1 (nodeid: " + node + ") requested 1 MAC addresses via RPC")), 2);
  // One send line is logged for each of the three successful macRequest calls, with ids 2, 3 and
  // 4.
  EXPECT_EQ(z->CountLog(line("Sending MAC address to client 1 (nodeid: " + node + "): AA:96:4c:00:00:00")), 3);
  EXPECT_EQ(z->CountLog(line("No hostname found for node " + node)), 1);

  // A notification is served but not answered.
  const size_t before = r->Responses().size();
  // A notification has no id, so no response can be matched to it. The Ping that follows adds
  // exactly one response, which shows the notification got none.
  ASSERT_FALSE(r->Notify("ping", std::nullopt));
  ASSERT_TRUE(r->Ping().ok());
  EXPECT_EQ(r->Responses().size(), before + 1);
  EXPECT_TRUE(z->WaitLog(line("Client 1: ping received"), kWait, 4));
  stop(*z);
}

TEST_F(ZephrinTest, MessagesThatCannotBeReadEndOnlyTheirSession) {
  mkdirs(disc + "/lab");
  auto good = radio("lab/good.sock");
  auto z = start();
  ASSERT_TRUE(z);
  ASSERT_TRUE(good->WaitConnections(1, kWait));

  // Read as unsigned LEB128: three 0x80 bytes each add seven zero bits and set the continuation
  // bit, then 0x01 at shift 21 gives 2^21 = 2097152. That is above the 1048576-byte limit.
  std::string over;
  over += static_cast<char>(0x80);
  over += static_cast<char>(0x80);
  over += static_cast<char>(0x80);
  over += static_cast<char>(0x01);  // 2 MiB announced, nothing sent
  // "huge" is nine 0xff bytes (63 one bits) followed by 0x01 for bit 63, giving
  // 18446744073709551615. "notleb" never clears the continuation bit within ten bytes. The last
  // two cases announce 5 and 8 bytes and then send exactly that many.
  const struct {
    std::string node;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"big", over, "message length 2097152 exceeds the limit of 1048576 bytes"},
      {"huge", std::string(9, '\xff') + "\x01", "message length 18446744073709551615 exceeds the limit of 1048576 bytes"},
      {"notleb", std::string(10, '\xff'), "invalid message length prefix: not an unsigned LEB128 number"},
      {"badjson", std::string("\x05{\"id\"", 6), "invalid message: "},
      {"neither", std::string("\x08{\"id\":1}", 9), "invalid message: neither a request nor a response"},
  };
  // Ids start at 2 because `good` registered as client 1, and each new radio takes the next id.
  int id = 2;
  for (const auto& c : cases) {
    auto r = radio("lab/" + c.node + ".sock");
    ASSERT_TRUE(r->WaitConnections(1, kWait)) << c.node;
    ASSERT_TRUE(z->WaitLog("] Client " + std::to_string(id) + " connected via RPC", kWait)) << c.node;
    // SendRaw writes the bytes without adding any framing, so the program reads the prefix exactly
    // as given above.
    ASSERT_FALSE(r->SendRaw(c.bytes));
    EXPECT_TRUE(r->WaitDisconnected(kWait)) << c.node;
    EXPECT_TRUE(z->WaitLog("] Client " + std::to_string(id) + " (nodeid: " + c.node + "): ending session: " + c.reason, kWait))
        << c.node << "\n" << z->Stderr();
    // A rejected message ends only its own session with the usual disconnect line; the program
    // keeps running.
    EXPECT_TRUE(z->WaitLog(line("Client " + std::to_string(id) + " disconnected: " + c.node), kWait));
    ++id;
  }
  // The others never noticed.
  auto pong = good->Ping();
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->as_string(), "pong");
  stop(*z);
}

TEST_F(ZephrinTest, SessionIdsGrowAcrossDisconnectsAndCleanUpRunsInOrder) {
  mkdirs(disc + "/lab");
  auto r = radio("lab/n.sock");
  auto z = start();
  ASSERT_TRUE(z);
  ASSERT_TRUE(r->WaitConnections(1, kWait));
  ASSERT_TRUE(z->WaitLog("] Client 1 connected via RPC from rpc-client-n-", kWait));
  r->CloseConnection();
  ASSERT_TRUE(z->WaitLog(line("Client 1 disconnected: n"), kWait));
  const std::string err = z->Stderr();
  // The clean-up lines run in a fixed order: the RPC disconnect, then the MAC removal, then the
  // final "Client 1 disconnected" line.
  const size_t a = err.find(line("RPC client 1 disconnected: n"));
  const size_t b = err.find(line("Removed MAC addresses for node n"));
  const size_t c = err.find(line("Client 1 disconnected: n"));
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // The socket made again is a new session with the next id.
  r.reset();
  auto again = radio("lab/n.sock");
  ASSERT_TRUE(again->WaitConnections(1, kWait));
  // The new session's id is 2, not a reused 1; the regex also checks the rpc-client name and the
  // nodeid that follow.
  const std::regex connected("\\] Client 2 connected via RPC from rpc-client-n-\\d+ \\(nodeid: n\\)\n");
  ASSERT_TRUE(z->WaitLog("] Client 2 connected via RPC", kWait));
  EXPECT_TRUE(std::regex_search(z->Stderr(), connected));
  stop(*z);
}

}  // namespace
}  // namespace zephrin::testing
