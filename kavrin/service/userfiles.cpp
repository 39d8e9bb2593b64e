/*
 * Reads the small user files of a node and turns their lines into docker mount and environment
 * lists. ReadUserFile returns the raw text, and UserFileLines cuts it into trimmed, non-comment
 * lines. MergeMounts runs each line through CheckUserMount, which tests the pattern, the CSV
 * quoting and the keys. MergeEnv builds a table keyed by name in which later entries replace
 * earlier ones. Lines that are left out are reported through an optional Dropped vector, and the
 * Mask functions rewrite env values before argument lists are logged.
 */
#include "kavrin/service/userfiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"

namespace kavrin {

namespace {

// Also counts vertical tab and form feed as space, which the template parser's own isSpace does
// not.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Casts through unsigned char because std::tolower on a negative char value is undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits one line the way a CSV reader with "," as separator does (fields
// may be quoted, "" inside quotes is one quote). None when the quoting is
// malformed, which docker refuses as well.
std::optional<std::vector<std::string>> csvFields(std::string_view line) {
  // Example: `type=bind,"source=/a,b",target=/x` gives three fields, with "source=/a,b" keeping
  // its comma. An empty line gives one empty field, and "a," gives "a" and "".
  std::vector<std::string> fields;
  size_t p = 0;
  for (;;) {
    std::string field;
    if (p < line.size() && line[p] == '"') {
      ++p;
      for (;;) {
        // Reaching the end inside quotes means the quote never closed.
        if (p >= line.size()) return std::nullopt;
        if (line[p] == '"') {
          if (p + 1 < line.size() && line[p + 1] == '"') {
            field.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        field.push_back(line[p++]);
      }
      // After a closing quote only "," or the end may follow, so `"a"b` is refused.
      if (p < line.size() && line[p] != ',') return std::nullopt;
    } else {
      while (p < line.size() && line[p] != ',') {
        // A quote in the middle of an unquoted field is refused rather than taken literally.
        if (line[p] == '"') return std::nullopt;
        field.push_back(line[p++]);
      }
    }
    fields.push_back(std::move(field));
    if (p >= line.size()) break;
    // Skipping the comma and looping again means a trailing comma yields a final empty field.
    ++p;  // the ","
  }
  return fields;
}

// The one name docker knows each --mount key by.
std::string canonicalKey(std::string key) {
  // Folding aliases lets CheckUserMount see "src=/a,source=/b" as one key given twice.
  if (key == "src") return "source";
  if (key == "dst" || key == "destination") return "target";
  if (key == "ro") return "readonly";
  return key;
}

}  // namespace

// Reads with a fixed 8 KiB buffer and closes the descriptor on every return path.
common::Result<std::string> ReadUserFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return common::Error::New(fmt::format("open {}: {}", path, common::text::ErrnoText(err)),
                              err == ENOENT ? common::ErrorKind::NotFound : common::ErrorKind::Generic);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return common::text::SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so a file of exactly maxBytes is accepted and reading stops at
    // most one buffer past the limit.
    if (out.size() > maxBytes) {
      ::close(fd);
      return common::Error::New(fmt::format("read {}: file is larger than {} bytes", path, maxBytes));
    }
  }
  ::close(fd);
  return out;
}

// Example: "a\n\n # c\n b" gives {"a", "b"}. Because "\r" is trimmed, CRLF files give the same
// lines.
std::vector<std::string> UserFileLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t p = 0;
  for (;;) {
    size_t nl = text.find('\n', p);
    std::string_view line = trim(text.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p));
    if (!line.empty() && line[0] != '#') lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return lines;
}

// The checks run in this order: NUL, pattern, quoting, keys. regex_search matches anywhere in the
// line, so the pattern must anchor itself to constrain the whole of it.
common::Error CheckUserMount(std::string_view line, const std::regex& pattern) {
  if (line.find('\0') != std::string_view::npos) return common::Error::New("holds a NUL character");
  if (!std::regex_search(line.begin(), line.end(), pattern)) {
    return common::Error::New("does not match the mount pattern");
  }
  auto fields = csvFields(line);
  if (!fields) return common::Error::New("malformed quoting");
  std::set<std::string> seen;
  for (const auto& f : *fields) {
    auto eq = f.find('=');
    // The key is the text before the first "=", lowercased and canonicalised. A field without "="
    // counts as its whole text, so "ro,readonly=true" repeats "readonly".
    std::string key = canonicalKey(lower(eq == std::string::npos ? std::string_view(f) : std::string_view(f).substr(0, eq)));
    if (!seen.insert(key).second) return common::Error::New(fmt::format("repeats the key \"{}\"", key));
  }
  if (!seen.count("type")) return common::Error::New("names no type");
  return {};
}

std::vector<std::string> MergeMounts(const std::vector<std::string>& given, std::string_view fileText,
                                     const std::regex& pattern, std::vector<Dropped>* dropped) {
  std::vector<std::string> out = given;
  for (auto& line : UserFileLines(fileText)) {
    // A returned Error that holds a failure tests true; an empty one lets the line through.
    if (auto why = CheckUserMount(line, pattern)) {
      if (dropped) dropped->push_back(Dropped{line, why.Message()});
      continue;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> FilterEnv(const std::vector<std::string>& given, std::vector<Dropped>* dropped) {
  std::vector<std::string> out;
  for (const auto& e : given) {
    if (e.find('=') == std::string::npos) {
      if (dropped) dropped->push_back(Dropped{e, "no \"=\""});
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// Given entries go into the table first, so a file line with the same name replaces them.
std::vector<std::string> MergeEnv(const std::vector<std::string>& given, std::string_view fileText,
                                  std::vector<Dropped>* dropped) {
  std::map<std::string, std::string> table;
  auto add = [&](std::string_view entry) {
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (dropped) dropped->push_back(Dropped{std::string(entry), "no \"=\""});
      return;
    }
    // Name and value are trimmed separately, so "A = 1" becomes "A=1"; any later "=" stays in the
    // value.
    table[std::string(trim(entry.substr(0, eq)))] = std::string(trim(entry.substr(eq + 1)));
  };
  for (const auto& e : given) add(e);
  for (const auto& line : UserFileLines(fileText)) {
    // docker would get the line cut short at it.
    if (line.find('\0') != std::string::npos) {
      if (dropped) dropped->push_back(Dropped{line, "holds a NUL character"});
      continue;
    }
    add(line);
  }
  std::vector<std::string> out;
  out.reserve(table.size());
  // The std::map yields entries sorted by name bytewise, not in input order.
  for (const auto& [name, value] : table) out.push_back(name + "=" + value);
  return out;
}

std::string MaskEnvEntry(std::string_view entry) {
  auto eq = entry.find('=');
  // Example: "A=b=c" becomes "A=***".
  if (eq == std::string_view::npos) return std::string(entry);
  return std::string(entry.substr(0, eq)) + "=***";
}

std::vector<std::string> MaskEnvEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(MaskEnvEntry(e));
  return out;
}

// Example: {"-e", "A=1", "--env=B=2"} becomes {"-e", "A=***", "--env=B=***"}. A trailing "-e" with
// nothing after it is kept unchanged.
std::vector<std::string> MaskArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool nextIsEnv = false;
  for (const auto& a : args) {
    if (nextIsEnv) {
      out.push_back(MaskEnvEntry(a));
      nextIsEnv = false;
      continue;
    }
    if (a == "--env" || a == "-e") {
      nextIsEnv = true;
    } else if (a.rfind("--env=", 0) == 0) {
      out.push_back("--env=" + MaskEnvEntry(std::string_view(a).substr(6)));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace kavrin
