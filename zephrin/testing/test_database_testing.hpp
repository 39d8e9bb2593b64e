// Node rows of a test in the program's test database (/tmp/zephrin_test.db,
// which the program uses when the path it was started by contains "test")
// or in a database file of the test's own, and random node ids so that
// tests sharing the file never meet. Each NodeRows removes the rows it put
// when it goes.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zephrin/database/database_manager.hpp"

namespace zephrin::testing {

inline constexpr const char* kTestDatabase = "/tmp/zephrin_test.db";

// A random version-4 UUID in canonical lower-case text.
inline std::string RandomUUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

class NodeRows {
 public:
  // On the program's test database, or on the database file at `path`.
  explicit NodeRows(const std::string& path = kTestDatabase) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    exec(database::kTestNodeTableSQL, {});
  }
  ~NodeRows() {
    for (const auto& id : ids_) exec("DELETE FROM node WHERE id = ?", {id});
    sqlite3_close(db_);
  }
  NodeRows(const NodeRows&) = delete;
  NodeRows& operator=(const NodeRows&) = delete;

  // Puts (or moves) the node at (x, y).
  void Put(const std::string& id, double x, double y) {
    exec("INSERT OR REPLACE INTO node (id, x, y, hostname) VALUES (?, ?, ?, 'h')", {id, std::to_string(x), std::to_string(y)});
    ids_.push_back(id);
  }

 private:
  // The first argument is bound as text, the others as reals.
  void exec(const std::string& sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    for (size_t i = 0; i < args.size(); ++i) {
      if (i == 0)
        sqlite3_bind_text(st, 1, args[0].c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_double(st, static_cast<int>(i + 1), std::stod(args[i]));
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }
  sqlite3* db_ = nullptr;
  std::vector<std::string> ids_;
};

}  // namespace zephrin::testing
