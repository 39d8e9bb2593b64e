#include "zephrin/database/database_manager.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "zephrin/util/log.hpp"

namespace zephrin::database {

const char* const kTestNodeTableSQL =
    "\n\tCREATE TABLE IF NOT EXISTS node (\n"
    "\t\tid TEXT PRIMARY KEY,\n"
    "\t\tx REAL NOT NULL DEFAULT 0.0,\n"
    "\t\ty REAL NOT NULL DEFAULT 0.0,\n"
    "\t\thostname TEXT\n"
    "\t);";
const char* const kTestNodeIndexSQL = "CREATE INDEX IF NOT EXISTS idx_nodes_id ON node(id);";

namespace {

constexpr const char* kCoordinatesQuery = "SELECT x, y FROM node WHERE id = ?";
constexpr const char* kHostnameQuery = "SELECT label FROM node WHERE id = ?";
constexpr const char* kCountQuery = "SELECT COUNT(*) FROM node";
constexpr const char* kInsertSample = "INSERT OR IGNORE INTO node (id, x, y, hostname) VALUES (?, ?, ?, ?)";

struct SampleNode {
  const char* id;
  double x, y;
  const char* hostname;
};
constexpr SampleNode kSampleNodes[] = {
    {"lab1-node1", 10.0, 20.0, "node1-host"},
    {"lab1-node2", 30.0, 40.0, "node2-host"},
    {"lab2-node3", 50.0, 60.0, "node3-host"},
};

// Holds the connection's own mutex, so that the error text read after a
// failed call is that call's and not another thread's.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : m_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(m_); }
  ~ConnectionLock() { sqlite3_mutex_leave(m_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* m_;
};

common::Error sqliteError(sqlite3* db) { return common::Error::New(sqlite3_errmsg(db)); }

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

common::Error exec(sqlite3* db, const char* sql) {
  ConnectionLock lock(db);
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteError(db);
  return {};
}

// The outcome of a single-row lookup.
struct NoRow {};

common::Error scanError(int col, const char* name, std::string why) {
  return common::Errorf("sql: Scan error on column index {}, name \"{}\": {}", col, name, why);
}

common::Result<double> columnReal(sqlite3_stmt* st, int col) {
  const char* name = sqlite3_column_name(st, col);
  double v = 0;
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      v = sqlite3_column_double(st, col);
      break;
    case SQLITE_NULL:
      return scanError(col, name, "converting NULL to float64 is unsupported");
    default: {
      // A text that reads as a number in full is accepted, as a number.
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const std::string text = p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : "";
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return scanError(col, name,
                         fmt::format("converting driver.Value type string (\"{}\") to a float64: invalid syntax", text));
    }
  }
  // A coordinate that is not a finite number ("nan", "inf", 9e999 stored as
  // infinity) would make every distance to the node NaN or infinite: its
  // frames would get the signal at one metre, and no answer that holds its
  // position could be written.
  if (!std::isfinite(v)) return scanError(col, name, fmt::format("{} is not a finite number", v));
  return v;
}

common::Result<std::string> columnText(sqlite3_stmt* st, int col) {
  const char* name = sqlite3_column_name(st, col);
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      return scanError(col, name, "converting NULL to string is unsupported");
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(st, col));
    case SQLITE_FLOAT:
      return fmt::format("{}", sqlite3_column_double(st, col));
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
    }
  }
}

// Runs a one-parameter query and hands its first row to `read`.
template <typename T, typename Read>
std::variant<T, NoRow, common::Error> queryRow(sqlite3* db, const char* sql, const std::string& param, Read&& read) {
  ConnectionLock lock(db);
  Stmt st;
  if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return sqliteError(db);
  if (sqlite3_bind_text(st.s, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return sqliteError(db);
  const int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return NoRow{};
  if (rc != SQLITE_ROW) return sqliteError(db);
  common::Result<T> v = read(st.s);
  if (!v) return v.error();
  return std::move(*v);
}

}  // namespace

bool isTestDatabase(const std::string& path) {
  return path.find("test") != std::string::npos || path.find("/tmp/") != std::string::npos || path == ":memory:";
}

common::Result<std::unique_ptr<DatabaseManager>> DatabaseManager::NewDatabaseManager(const std::string& databasePath) {
  // SQLite takes the path as a C string: a NUL inside it would silently
  // name another file.
  if (databasePath.find('\0') != std::string::npos)
    return common::Errorf("failed to open database {}: path contains a NUL byte", databasePath);
  std::unique_ptr<DatabaseManager> m(new DatabaseManager(databasePath));

  // A test database normally lives in a shared directory such as /tmp, where
  // anyone could plant a link at its name: it is never opened through one.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (isTestDatabase(databasePath)) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(databasePath.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    struct stat st;
    if ((flags & SQLITE_OPEN_NOFOLLOW) && ::lstat(databasePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      why = "the test database is a symbolic link, which is not followed";
    sqlite3_close(db);
    return common::Errorf("failed to ping database {}: {}", databasePath, why);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kDatabaseBusyTimeoutMs);
  m->db = db;
  ZLOG_V(1, "Successfully connected to database: {}", databasePath);

  if (auto e = m->createDatabaseTables()) {
    std::unique_lock lock(m->mutex);
    sqlite3_close_v2(m->db);
    m->db = nullptr;
    return common::Errorf("failed to create database tables: {}", e);
  }
  ZLOG_V(1, "Database tables created/verified successfully");
  return m;
}

DatabaseManager::~DatabaseManager() {
  std::unique_lock lock(mutex);
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

common::Error DatabaseManager::createDatabaseTables() {
  std::unique_lock lock(mutex);
  if (!isTestDatabase(dbPath)) {
    ZLOG_INFO("Skipping table creation for production database: {}", dbPath);
    return {};
  }
  ZLOG_INFO("Creating tables for test database: {}", dbPath);
  if (auto e = exec(db, kTestNodeTableSQL)) return common::Errorf("failed to create nodes table: {}", e);
  if (auto e = exec(db, kTestNodeIndexSQL)) return common::Errorf("failed to create index: {}", e);

  int64_t count = 0;
  {
    ConnectionLock conn(db);
    Stmt st;
    if (sqlite3_prepare_v2(db, kCountQuery, -1, &st.s, nullptr) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW)
      return common::Errorf("failed to check nodes table: {}", sqliteError(db));
    count = sqlite3_column_int64(st.s, 0);
  }
  if (count == 0) {
    for (const auto& n : kSampleNodes) {
      ConnectionLock conn(db);
      Stmt st;
      bool ok = sqlite3_prepare_v2(db, kInsertSample, -1, &st.s, nullptr) == SQLITE_OK &&
                sqlite3_bind_text(st.s, 1, n.id, -1, SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_bind_double(st.s, 2, n.x) == SQLITE_OK && sqlite3_bind_double(st.s, 3, n.y) == SQLITE_OK &&
                sqlite3_bind_text(st.s, 4, n.hostname, -1, SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_step(st.s) == SQLITE_DONE;
      if (!ok) ZLOG_WARNING("Failed to insert sample data: {}", sqliteError(db));
    }
    ZLOG_INFO("Inserted {} sample nodes for testing", std::size(kSampleNodes));
  }
  return {};
}

std::optional<NodeCoordinates> DatabaseManager::getNodeCoordinatesFromDB(const std::string& nodeID) {
  std::shared_lock lock(mutex);
  if (!db) return std::nullopt;
  ZLOG_V(5, "DB Query: {} with nodeID='{}'", kCoordinatesQuery, nodeID);
  auto r = queryRow<NodeCoordinates>(db, kCoordinatesQuery, nodeID,
                                     [](sqlite3_stmt* st) -> common::Result<NodeCoordinates> {
                                       auto x = columnReal(st, 0);
                                       if (!x) return x.error();
                                       auto y = columnReal(st, 1);
                                       if (!y) return y.error();
                                       return NodeCoordinates{*x, *y};
                                     });
  if (std::holds_alternative<NoRow>(r)) {
    ZLOG_V(1, "Node {} not found in db", nodeID);
    return std::nullopt;
  }
  if (auto* e = std::get_if<common::Error>(&r)) {
    ZLOG_ERROR("Error querying database for node {}: {}", nodeID, *e);
    return std::nullopt;
  }
  const auto c = std::get<NodeCoordinates>(r);
  ZLOG_V(5, "Found coordinates for node {}: ({:.2f}, {:.2f})", nodeID, c.x, c.y);
  return c;
}

std::optional<std::string> DatabaseManager::getNodeHostnameFromDB(const std::string& nodeID) {
  std::shared_lock lock(mutex);
  if (!db) return std::nullopt;
  ZLOG_V(5, "DB Query: {} with nodeID='{}'", kHostnameQuery, nodeID);
  auto r = queryRow<std::string>(db, kHostnameQuery, nodeID, [](sqlite3_stmt* st) { return columnText(st, 0); });
  if (std::holds_alternative<NoRow>(r)) {
    ZLOG_V(1, "Node {} not found in db", nodeID);
    return std::nullopt;
  }
  if (auto* e = std::get_if<common::Error>(&r)) {
    ZLOG_ERROR("Error querying database for node {}: {}", nodeID, *e);
    return std::nullopt;
  }
  auto name = std::get<std::string>(std::move(r));
  ZLOG_V(1, "Found hostname for node {}: {}", nodeID, name);
  return name;
}

void DatabaseManager::Close() {
  std::unique_lock lock(mutex);
  if (!db) return;
  sqlite3_close_v2(db);
  db = nullptr;
  ZLOG_INFO("Database connection closed.");
}

}  // namespace zephrin::database
