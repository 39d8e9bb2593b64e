#include "zephrin/database/database_manager.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/testing/temp_dir_testing.hpp"
#include "zephrin/testing/log_capture_testing.hpp"

namespace zephrin::database {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// A private directory. Its path decides whether a database in it counts as
// a test database ("/tmp/..." does, "/dev/shm/..." does not), so both kinds
// are made here.
class Dir : public common::testing::TempDir {
 public:
  explicit Dir(const char* base) : common::testing::TempDir("zfdb", base) {}
};

// A second connection of our own, as the controller (or another process)
// would hold one.
class Peer {
 public:
  explicit Peer(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Peer() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << sql;
  }
  int64_t Count(const std::string& table) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A controller database: the `node` table as the controller keeps it.
void makeControllerDB(const std::string& path) {
  Peer p(path);
  p.Exec("CREATE TABLE node (id TEXT PRIMARY KEY, label TEXT, x REAL, y REAL, other BLOB)");
  p.Exec("INSERT INTO node VALUES ('n1', 'router-1', 100.5, -20.25, NULL)");
  p.Exec("INSERT INTO node VALUES ('n2', NULL, 3, 4, NULL)");
  p.Exec("INSERT INTO node VALUES ('n3', 'r3', NULL, 4, NULL)");
  p.Exec("INSERT INTO node VALUES ('n4', 'r4', '12.5', 'abc', NULL)");
  p.Exec("INSERT INTO node VALUES ('n5', 'r5', 'nan', 4, NULL)");  // stays text: not a number to SQLite
  p.Exec("INSERT INTO node VALUES ('n6', 'r6', 1, 9e999, NULL)");  // stored as infinity
  p.Exec("INSERT INTO node VALUES ('n7', 'r7', '-inf', 4, NULL)");
}

TEST(DatabaseManager, WhichPathsAreTestDatabases) {
  EXPECT_TRUE(isTestDatabase("/tmp/zephrin_test.db"));
  EXPECT_TRUE(isTestDatabase("/var/tmp/x.db"));
  EXPECT_TRUE(isTestDatabase("/srv/latest.db"));
  EXPECT_TRUE(isTestDatabase(":memory:"));
  EXPECT_FALSE(isTestDatabase("/var/local/fenwold2/config/controller.db"));
  EXPECT_FALSE(isTestDatabase("/srv/TEST.db"));
  EXPECT_FALSE(isTestDatabase("tmp/x.db"));
}

TEST(DatabaseManager, TestDatabaseGetsTheSampleTableOnce) {
  Dir dir("/tmp");
  const std::string path = dir / "zephrin_test.db";
  {
    LogCapture log;
    auto m = DatabaseManager::NewDatabaseManager(path);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_TRUE(log.Has('I', "Creating tables for test database: " + path));
    EXPECT_TRUE(log.Has('I', "Inserted 3 sample nodes for testing"));
    EXPECT_TRUE(log.Has('I', "Successfully connected to database: " + path));
    EXPECT_TRUE(log.Has('I', "Database tables created/verified successfully"));
    auto c = (*m)->getNodeCoordinatesFromDB("lab1-node2");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->x, 30.0);
    EXPECT_EQ(c->y, 40.0);
    // The test table has no `label` column: host names are never found there.
    log.Clear();
    EXPECT_FALSE((*m)->getNodeHostnameFromDB("lab1-node1"));
    EXPECT_TRUE(log.Has('E', "Error querying database for node lab1-node1: no such column: label"));
  }
  Peer p(path);
  EXPECT_EQ(p.Count("node"), 3);
  // The schema as made.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(p.get(), "SELECT sql FROM sqlite_master WHERE name = 'node'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
            "CREATE TABLE node (\n\t\tid TEXT PRIMARY KEY,\n\t\tx REAL NOT NULL DEFAULT 0.0,\n\t\t"
            "y REAL NOT NULL DEFAULT 0.0,\n\t\thostname TEXT\n\t)");
  sqlite3_finalize(st);

  // A second start finds the rows and inserts nothing; a table the test
  // emptied gets the samples again.
  p.Exec("UPDATE node SET x = 1 WHERE id = 'lab1-node1'");
  {
    LogCapture log;
    auto m = DatabaseManager::NewDatabaseManager(path);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(log.Has('I', "Inserted 3 sample nodes for testing"));
    EXPECT_EQ((*m)->getNodeCoordinatesFromDB("lab1-node1")->x, 1.0);
  }
  EXPECT_EQ(p.Count("node"), 3);
}

TEST(DatabaseManager, MemoryDatabaseIsATestDatabase) {
  auto m = DatabaseManager::NewDatabaseManager(":memory:");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto c = (*m)->getNodeCoordinatesFromDB("lab2-node3");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->x, 50.0);
  EXPECT_EQ(c->y, 60.0);
}

TEST(DatabaseManager, ControllerDatabaseIsOnlyRead) {
  Dir dir("/dev/shm");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "controller.db";
  makeControllerDB(path);
  LogCapture log;
  auto m = DatabaseManager::NewDatabaseManager(path);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(log.Has('I', "Skipping table creation for production database: " + path));

  auto c = (*m)->getNodeCoordinatesFromDB("n1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->x, 100.5);
  EXPECT_EQ(c->y, -20.25);
  EXPECT_TRUE(log.Has('I', "Found coordinates for node n1: (100.50, -20.25)"));
  EXPECT_EQ((*m)->getNodeHostnameFromDB("n1"), "router-1");
  EXPECT_TRUE(log.Has('I', "Found hostname for node n1: router-1"));

  // Missing rows are logged at verbosity 1 only; bad values at ERROR.
  log.Clear();
  EXPECT_FALSE((*m)->getNodeCoordinatesFromDB("nope"));
  EXPECT_FALSE((*m)->getNodeHostnameFromDB("nope"));
  EXPECT_THAT(log.Messages('I'), ::testing::Contains("Node nope not found in db"));
  EXPECT_TRUE(log.Messages('E').empty());

  EXPECT_FALSE((*m)->getNodeHostnameFromDB("n2"));
  EXPECT_TRUE(log.Has('E', "Error querying database for node n2: sql: Scan error on column index 0, name \"label\": "
                           "converting NULL to string is unsupported"));
  // A bad coordinate, of each kind; one that is not finite (as a number or
  // as a text) is refused like any other.
  const std::pair<const char*, const char*> badPositions[] = {
      {"n3", "column index 0, name \"x\": converting NULL to float64 is unsupported"},
      {"n4", "column index 1, name \"y\": converting driver.Value type string (\"abc\") to a float64: invalid syntax"},
      {"n5", "column index 0, name \"x\": nan is not a finite number"},
      {"n6", "column index 1, name \"y\": inf is not a finite number"},
      {"n7", "column index 0, name \"x\": -inf is not a finite number"},
  };
  for (const auto& [id, why] : badPositions) {
    EXPECT_FALSE((*m)->getNodeCoordinatesFromDB(id)) << id;
    EXPECT_TRUE(log.Has('E', fmt::format("Error querying database for node {}: sql: Scan error on {}", id, why)))
        << id;
  }

  // An id is a value, never SQL.
  EXPECT_FALSE((*m)->getNodeCoordinatesFromDB("n1' OR '1'='1"));

  // Nothing is cached: a change in the table shows at the next lookup.
  Peer p(path);
  p.Exec("UPDATE node SET x = 7, y = 8, label = 'renamed' WHERE id = 'n1'");
  c = (*m)->getNodeCoordinatesFromDB("n1");
  EXPECT_EQ(c->x, 7.0);
  EXPECT_EQ(c->y, 8.0);
  EXPECT_EQ((*m)->getNodeHostnameFromDB("n1"), "renamed");

  // Its schema is untouched.
  EXPECT_EQ(p.Count("sqlite_master WHERE type = 'index' AND name = 'idx_nodes_id'"), 0);
}

TEST(DatabaseManager, MissingControllerFileIsMadeEmpty) {
  Dir dir("/dev/shm");
  const std::string path = dir / "controller.db";
  LogCapture log;
  auto m = DatabaseManager::NewDatabaseManager(path);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_FALSE((*m)->getNodeCoordinatesFromDB("n1"));
  EXPECT_TRUE(log.Has('E', "Error querying database for node n1: no such table: node"));
}

TEST(DatabaseManager, DirectoryThatDoesNotExistFailsThePing) {
  Dir dir("/dev/shm");
  const std::string path = dir / "missing/controller.db";
  auto m = DatabaseManager::NewDatabaseManager(path);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "failed to ping database " + path + ": unable to open database file");
}

TEST(DatabaseManager, TestDatabaseIsNotOpenedThroughASymbolicLink) {
  Dir dir("/tmp");
  const std::string victim = dir / "victim";
  { std::ofstream(victim) << "precious"; }
  const std::string path = dir / "zephrin_test.db";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto m = DatabaseManager::NewDatabaseManager(path);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().Message(), ::testing::StartsWith("failed to ping database " + path + ": "));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
}

TEST(DatabaseManager, LockedDatabaseIsWaitedOn) {
  Dir dir("/dev/shm");
  const std::string path = dir / "controller.db";
  makeControllerDB(path);
  auto m = DatabaseManager::NewDatabaseManager(path);
  ASSERT_TRUE(m.ok());

  // A writer holds the database; the lookup waits and gets its answer once
  // the writer is done.
  Peer p(path);
  p.Exec("BEGIN EXCLUSIVE");
  p.Exec("UPDATE node SET x = 55 WHERE id = 'n1'");
  auto lookup = std::async(std::launch::async, [&] { return (*m)->getNodeCoordinatesFromDB("n1"); });
  EXPECT_EQ(lookup.wait_for(300ms), std::future_status::timeout);
  p.Exec("COMMIT");
  auto c = lookup.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->x, 55.0);
}

TEST(DatabaseManager, LockHeldBeyondTheWaitAnswersNotFound) {
  Dir dir("/dev/shm");
  const std::string path = dir / "controller.db";
  makeControllerDB(path);
  auto m = DatabaseManager::NewDatabaseManager(path);
  ASSERT_TRUE(m.ok());
  Peer p(path);
  p.Exec("BEGIN EXCLUSIVE");
  LogCapture log;
  EXPECT_FALSE((*m)->getNodeCoordinatesFromDB("n1"));
  EXPECT_TRUE(log.Has('E', "Error querying database for node n1: database is locked"));
  p.Exec("ROLLBACK");
  EXPECT_TRUE((*m)->getNodeCoordinatesFromDB("n1"));
}

TEST(DatabaseManager, LookupsAfterCloseAnswerNotFound) {
  Dir dir("/dev/shm");
  const std::string path = dir / "controller.db";
  makeControllerDB(path);
  auto m = DatabaseManager::NewDatabaseManager(path);
  ASSERT_TRUE(m.ok());
  LogCapture log;
  // Lookups racing the close either answer or find the connection gone.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) (void)(*m)->getNodeCoordinatesFromDB("n1");
    });
  std::this_thread::sleep_for(5ms);
  (*m)->Close();
  for (auto& t : readers) t.join();
  EXPECT_FALSE((*m)->getNodeCoordinatesFromDB("n1"));
  EXPECT_FALSE((*m)->getNodeHostnameFromDB("n1"));
  (*m)->Close();
  EXPECT_THAT(log.Messages('I'), ::testing::Contains("Database connection closed.").Times(1));
  EXPECT_TRUE(log.Messages('E').empty());
}

}  // namespace
}  // namespace zephrin::database
