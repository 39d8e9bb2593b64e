// The lab controller's node database (SQLite): node positions and labels,
// read with single-row queries and never written. A test database (a path
// containing "test" or "/tmp/", or ":memory:") gets a sample `node` table
// of its own.
//
// Every lookup queries the database (nothing is cached); a locked database
// is waited on for up to 5 s. Lookups share the manager's lock; `Close`
// takes it exclusively and forgets the connection, so a lookup after it
// answers "not found" instead of touching a closed handle.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/core/error.hpp"

struct sqlite3;

namespace zephrin::database {

struct NodeCoordinates {
  double x = 0;  // grid units
  double y = 0;
};

// How long a query waits for a lock another process holds.
inline constexpr int kDatabaseBusyTimeoutMs = 5000;

class DatabaseManager {
 public:
  // Opens the file for reading and writing (a missing file whose directory
  // exists is created empty) and prepares the tables of a test database.
  static common::Result<std::unique_ptr<DatabaseManager>> NewDatabaseManager(const std::string& databasePath);
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // None when the node has no row or the lookup failed (logged).
  std::optional<NodeCoordinates> getNodeCoordinatesFromDB(const std::string& nodeID);
  std::optional<std::string> getNodeHostnameFromDB(const std::string& nodeID);
  void Close();

  const std::string& Path() const { return dbPath; }

 private:
  explicit DatabaseManager(std::string path) : dbPath(std::move(path)) {}
  common::Error createDatabaseTables();

  sqlite3* db = nullptr;  // guarded by mutex; none after Close
  const std::string dbPath;
  std::shared_mutex mutex;  // lookups share it; table creation and Close hold it alone
};

// Whether `path` names a test database, whose tables the simulator makes.
bool isTestDatabase(const std::string& path);

// The statements that prepare a test database, as executed.
extern const char* const kTestNodeTableSQL;
extern const char* const kTestNodeIndexSQL;

}  // namespace zephrin::database
