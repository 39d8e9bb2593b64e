/*
 * Makes a uniquely named directory with mkdtemp, which fills in the XXXXXX in place, and removes
 * its whole tree on destruction; if mkdtemp fails, path_ stays empty and nothing is removed.
 */
#include "common/testing/temp_dir_testing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace common::testing {

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
  std::string tmpl = std::string(parent) + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing out of a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace common::testing
