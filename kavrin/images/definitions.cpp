#include "kavrin/images/definitions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/text/errno_text.hpp"

namespace kavrin::images {

namespace {

common::Error imageNotFound() { return common::Error::New("image not found"); }

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The text of the definition file at `path`. Opened without blocking, so
// that a named pipe without writer cannot hold the search in open(); only
// a regular file (a symbolic link is followed to one) is read, and only up
// to kMaxDefinitionBytes: a pipe, device or socket, or a huge file, could
// hold the search as long as it likes.
common::Result<std::string> readDefinition(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::text::SysError("open", path, errno);
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::text::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return common::Error::New(fmt::format("open {}: not a regular file", path));
  auto tooLarge = [&] { return common::Error::New(fmt::format("{}: definition larger than 1 MiB", path)); };
  if (static_cast<uint64_t>(st.st_size) > kMaxDefinitionBytes) return tooLarge();
  // The file may grow while it is read: the limit holds for what is read.
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::text::SysError("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxDefinitionBytes) return tooLarge();
  }
  return text;
}

std::string tagOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    default: return "!!str";
  }
}

common::Result<ImageDefinition> decode(std::istream& in) {
  YAML::Node doc;
  try {
    doc = YAML::Load(in);  // the first document only
  } catch (const YAML::Exception& e) {
    return common::Error::New(std::string("yaml: ") + e.what());
  }
  if (!doc || doc.IsNull()) return common::Error::New("EOF");
  if (!doc.IsMap()) {
    return common::Errorf("yaml: line {}: cannot unmarshal {} into ImageDefinition", doc.Mark().line + 1,
                          tagOf(doc));
  }
  ImageDefinition d;
  const std::pair<const char*, std::string ImageDefinition::*> keys[] = {
      {"description", &ImageDefinition::Description},
      {"disk_image", &ImageDefinition::DiskImage},
      {"id", &ImageDefinition::ID},
      {"label", &ImageDefinition::Label},
      {"node_definition_id", &ImageDefinition::NodeDefinitionID},
      {"schema_version", &ImageDefinition::SchemaVersion},
      {"sha256", &ImageDefinition::Sha256},
  };
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar()) continue;  // such a key names no field
    const std::string& key = kv.first.Scalar();
    for (const auto& [name, field] : keys) {
      if (key != name) continue;
      const YAML::Node& v = kv.second;
      if (v.IsNull()) {
        d.*field = "";
      } else if (v.IsScalar()) {
        d.*field = v.Scalar();
      } else {
        return common::Errorf("yaml: line {}: cannot unmarshal {} into string", v.Mark().line + 1, tagOf(v));
      }
    }
  }
  return d;
}

bool definitionName(std::string_view name) {
  auto endsWith = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  return endsWith(".yml") || endsWith(".yaml");
}

// The parts of a path split at "/" (an absolute path counts its empty first
// part).
size_t partCount(std::string_view path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1; }

std::string joinPath(const std::string& dir, const std::string& name) { return CleanPath(dir + "/" + name); }

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The depth-first walk of the search.
class Search {
 public:
  Search(const common::ContextPtr& ctx, const common::log::Logger& log, std::string sha256, size_t rootParts)
      : ctx_(ctx), log_(log), sha256_(std::move(sha256)), maxDirParts_(rootParts + 2) {}

  // Visits `path` (whose status is `st`) and what lies below it; false once
  // the definition is found or the context is cancelled.
  bool visit(const std::string& path, const struct stat& st) {
    if (ctx_->Done()) return false;
    const bool isDir = S_ISDIR(st.st_mode);
    log_.Debug("fpath", {common::log::Group(path, {{"dir", isDir}}), {"name", baseOf(path)}});
    if (isDir) {
      // Only the image directory and its immediate subdirectories hold
      // definitions.
      if (partCount(path) >= maxDirParts_) return true;
      return walkDir(path);
    }
    if (!definitionName(baseOf(path))) return true;
    return inspect(path);
  }

  const std::string& result() const { return result_; }

 private:
  bool walkDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      walkFailure(dir, common::text::SysError("open", dir, errno));
      return true;
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) {
      walkFailure(dir, common::text::SysError("readdirent", dir, readErr));
      return true;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = joinPath(dir, name);
      struct stat st {};
      // Symbolic links are not followed into directories.
      if (::lstat(path.c_str(), &st) != 0) {
        walkFailure(path, common::text::SysError("lstat", path, errno));
        continue;
      }
      if (!visit(path, st)) return false;
    }
    return true;
  }

  // Failures of the walk itself go to the process-wide logger; the entry is
  // skipped and the walk goes on.
  void walkFailure(const std::string& path, const common::Error& err) {
    common::log::Default().Error("walk", {{"path", path}, {"err", err}});
  }

  bool inspect(const std::string& path) {
    log_.Debug("inspecting", {{"path", path}});
    auto text = readDefinition(path);
    if (!text) {
      log_.Error("open", {{"err", text.error()}});
      return true;
    }
    auto def = DecodeImageDefinition(*text);
    if (!def) {
      log_.Error("decode", {{"err", def.error()}});
      return true;
    }
    if (def->Sha256 != sha256_) return true;
    log_.Debug("found!", {{"path", path}, {"image", def->DiskImage}});
    // Joined even when it begins with "/": a definition names a file beside
    // itself.
    result_ = CleanPath(dirOf(path) + "/" + def->DiskImage);
    return false;
  }

  common::ContextPtr ctx_;
  common::log::Logger log_;
  std::string sha256_;
  size_t maxDirParts_;
  std::string result_;
};

}  // namespace

common::Result<ImageDefinition> DecodeImageDefinition(std::string_view text) {
  std::istringstream in{std::string(text)};
  return decode(in);
}

common::Result<std::string> searchImageDef(const common::ContextPtr& ctx, const std::string& imageDir,
                                           const std::string& image, const std::string& sha256,
                                           const common::log::Logger& base) {
  if (sha256.empty()) return common::Errorf("need to specify sha256 for image {}", image);
  auto log = base.With({{"name", image}, {"sha256", sha256}});
  if (imageDir.empty()) return imageNotFound();
  struct stat st {};
  // The image directory itself may be a symbolic link to the directory.
  if (::stat(imageDir.c_str(), &st) != 0) {
    log.Error("invalid images path",
              {{"path", imageDir}, {"err", common::text::SysError("stat", imageDir, errno)}});
    return imageNotFound();
  }
  if (!S_ISDIR(st.st_mode)) {
    log.Error("invalid images path", {{"path", imageDir}, {"err", common::Error()}});
    return imageNotFound();
  }
  const std::string root = CleanPath(imageDir);
  Search search(ctx, log, sha256, partCount(root));
  if (search.visit(root, st)) return imageNotFound();
  if (search.result().empty()) return ctx->Err();
  return search.result();
}

common::Result<std::string> relativeToImageDir(const std::string& imageDir, const std::string& path) {
  std::string base = CleanPath(imageDir);
  const std::string targ = CleanPath(path);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseAbs = !base.empty() && base[0] == '/';
  const bool targAbs = !targ.empty() && targ[0] == '/';
  auto cannot = [&] { return common::Errorf("Rel: can't make {} relative to {}", path, imageDir); };
  if (baseAbs != targAbs) return cannot();

  // The first element in which the two differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  std::string rel;
  if (b0 != bl) {
    // Up out of what is left of the image directory: outside it.
    return common::Error::New("path not under image dir");
  }
  rel = targ.substr(t0);
  if (rel == ".." || rel.rfind("../", 0) == 0) return common::Error::New("path not under image dir");
  return rel;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may begin above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace kavrin::images
