// A private temporary directory for a test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace common::testing {

class TempDir {
 public:
  // Makes "<parent>/<prefix>XXXXXX". Names stay short on purpose: UNIX
  // socket paths inside must stay below 108 bytes. On failure path() is
  // empty (tests assert on it where it matters).
  explicit TempDir(std::string_view prefix = "orrery-", std::string_view parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace common::testing
