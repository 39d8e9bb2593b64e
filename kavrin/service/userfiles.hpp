// The user files of a node's "cfg" directory ("mounts" and "environment")
// and how their lines merge with the node definition's own lists; also the
// masking of environment values for the log.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin {

// The whole file; an error of kind NotFound when it does not exist. Files
// over `maxBytes` are refused: a user file is a few lines.
common::Result<std::string> ReadUserFile(const std::string& path, size_t maxBytes = 1 << 20);

// The lines of a user file: split at "\n" (the text after the last one is a
// line too), trimmed at both ends; empty lines and lines starting with "#"
// are left out.
std::vector<std::string> UserFileLines(std::string_view text);

// Why a line of the user file "mounts" is refused, or none. A line must match
// the service's mount pattern and be one mount the way docker reads its
// --mount value (comma-separated fields, double quotes allowed), naming its
// "type" exactly once and no key twice: docker keeps the last of repeated
// keys, so "type=volume,...,type=bind,source=/" would pass a pattern that
// looks only at the start and still bind the host's root. A line with a NUL
// character is refused too (docker would get it cut short).
common::Error CheckUserMount(std::string_view line, const std::regex& pattern);

// A line or entry that a merge left out, and why.
struct Dropped {
  std::string line;  // as it stood
  std::string why;
};

// The mount list: every given entry, in order, then each line of the file
// that CheckUserMount accepts, in file order.
std::vector<std::string> MergeMounts(const std::vector<std::string>& given, std::string_view fileText,
                                     const std::regex& pattern, std::vector<Dropped>* dropped);

// The environment without a user file: the given entries in order, less
// those without "=" (docker would copy the service's own variable of that
// name into the node).
std::vector<std::string> FilterEnv(const std::vector<std::string>& given, std::vector<Dropped>* dropped);

// The environment with a user file: the given entries, then the file's lines,
// each split at its first "=" into a trimmed name and value; a later name
// replaces an earlier one, so the file overrides the definition and the
// service's own entries. One "NAME=value" per name, ordered by name. Entries
// and lines without "=", and lines that hold a NUL character, are dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& given, std::string_view fileText,
                                  std::vector<Dropped>* dropped);

// "NAME=value" as the log shows it: "NAME=***". An entry without "=" is
// shown as it is (it holds no value).
std::string MaskEnvEntry(std::string_view entry);
std::vector<std::string> MaskEnvEntries(const std::vector<std::string>& entries);
// A docker argument list with the value of every "--env"/"-e" argument
// masked, also in the "--env=NAME=value" form.
std::vector<std::string> MaskArgs(const std::vector<std::string>& args);

}  // namespace kavrin
