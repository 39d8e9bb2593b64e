/*
 * Tests for the image definition search, decoding and path helpers. The ImageDir fixture builds a
 * fresh images directory under a temporary top directory and writes definitions into it. It runs
 * searchImageDef with a debug-level logger kept in sink_, so tests check both the returned path
 * and the walk's log lines. The other tests feed tables of inputs to DecodeImageDefinition,
 * relativeToImageDir and CleanPath.
 */
#include "kavrin/images/definitions.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/log/handlers.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace kavrin::images {
namespace {

common::log::HandlerOptions debugLevel() {
  common::log::HandlerOptions o;
  o.level = common::log::LevelDebug;
  return o;
}

namespace fs = std::filesystem;

// Two digests that differ in every byte; kSha is the one searched for, and kOther stands for
// another image.
const std::string kSha(64, 'a');
const std::string kOther(64, 'b');

// A complete definition with all seven keys; only sha256 and disk_image matter to the search.
std::string def(const std::string& sha, const std::string& disk) {
  return "description: test image\ndisk_image: " + disk + "\nid: x\nlabel: X\nnode_definition_id: n\n"
         "schema_version: \"0.0.1\"\nsha256: " + sha + "\n";
}

// An image directory of its own, removed afterwards.
class ImageDir : public ::testing::Test {
 protected:
  ImageDir() {
    if (!tmp_.ok()) throw std::runtime_error("no temporary directory");
    top_ = tmp_.path();
    // The image directory sits one level below top_, so a disk_image with ".." can lead up to top_
    // and still stay inside the temporary directory.
    dir_ = top_ + "/images";
    fs::create_directories(dir_);
  }
  // The permissions come back before the directory goes, whatever a test
  // did to them.
  ~ImageDir() override {
    std::error_code ec;
    fs::permissions(top_, fs::perms::owner_all, ec);
  }

  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  common::Result<std::string> Search(const std::string& sha) {
    // Debug level is needed because the walk's "fpath", "inspecting" and "found!" lines are debug
    // lines.
    return searchImageDef(ctx_, dir_, "reg/img:1", sha,
                          common::log::Logger(common::log::NewTextHandler(sink_, debugLevel())));
  }
  std::string Log() const { return sink_->Contents(); }

  common::testing::TempDir tmp_{"kvimg"};
  std::string top_, dir_;
  common::ContextPtr ctx_ = common::Context::Background();
  std::shared_ptr<common::log::StringSink> sink_ = std::make_shared<common::log::StringSink>();
};

TEST_F(ImageDir, FirstDefinitionInWalkOrderWins) {
  // "a.yaml" sorts before "sub", so it wins over sub/b.yml.
  Write("a.yaml", def(kSha, "a.tar"));
  Write("sub/b.yml", def(kSha, "b.tar"));
  // Entries are sorted before the walk, so a.yaml at the top comes before the directory sub and
  // ends the walk.
  EXPECT_EQ(Search(kSha).value(), dir_ + "/a.tar");
  // With a.yaml gone, the walk goes into sub, and b.tar is joined to that directory.
  fs::remove(dir_ + "/a.yaml");
  EXPECT_EQ(Search(kSha).value(), dir_ + "/sub/b.tar");
  EXPECT_NE(Log().find("found!"), std::string::npos);
}

TEST_F(ImageDir, OnlyOneLevelBelowTheImageDirectory) {
  // Depth counts slash-separated parts: for a root /t/images (3 parts), directories stop at 5, so
  // /t/images/sub (4) is listed but /t/images/sub/deeper (5) is not.
  Write("sub/deeper/c.yml", def(kSha, "c.tar"));
  auto r = Search(kSha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "image not found");
  // The deeper directory is itself logged as an fpath before the depth check, but nothing inside
  // it is.
  EXPECT_EQ(Log().find("deeper/c.yml"), std::string::npos) << "the file was looked at";
}

TEST_F(ImageDir, DefinitionNamesAndDigestsMatchExactly) {
  struct Case {
    const char* file;
    std::string sha;
    bool found;
  };
  // A name matches only by its exact lower-case ending, so ".yml" alone counts while a suffix
  // after it or upper case does not; the digest is compared byte for byte.
  const Case cases[] = {
      {"x.yml", kSha, true},
      {"x.yaml", kSha, true},
      {".yml", kSha, true},
      {"x.YML", kSha, false},
      {"x.Yaml", kSha, false},
      {"x.yml.bak", kSha, false},
      {"x.yaml~", kSha, false},
      {"x.json", kSha, false},
      {"x.yml", std::string(64, 'A'), false},  // letter case of the digest
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(c.file, def(c.sha, "n.tar"));
    EXPECT_EQ(static_cast<bool>(Search(kSha)), c.found) << c.file << " " << c.sha;
  }
}

TEST_F(ImageDir, DiskImageIsJoinedToTheDefinitionsDirectory) {
  struct Case {
    std::string disk;
    std::string want;  // below the top directory
  };
  // The definition lives in sub, so each disk_image is joined to /images/sub and cleaned: a
  // leading slash does not make it absolute, and "../../n.tar" climbs to top_.
  const Case cases[] = {
      {"images/n.tar", "/images/sub/images/n.tar"},
      {"/n.tar", "/images/sub/n.tar"},
      {"./x/../n.tar", "/images/sub/n.tar"},
      {"../../n.tar", "/n.tar"},  // leads out; the load task reports it
  };
  for (const auto& c : cases) {
    Write("sub/b.yml", def(kSha, c.disk));
    EXPECT_EQ(Search(kSha).value(), top_ + c.want) << c.disk;
  }
}

TEST_F(ImageDir, BadDefinitionsArePassedOver) {
  Write("a.yml", "");                                   // empty
  Write("b.yml", "sha256: [" + kSha + "]\n");           // not a text
  Write("c.yml", "- a\n- b\n");                         // not a mapping
  Write("d.yml", "sha256: {" + kSha + "\n");            // broken
  Write("e.yml", def(kOther, "other.tar"));             // another image
  Write("f.yml", def(kSha, "f.tar"));
  fs::create_directories(dir_ + "/g.yml");              // a directory named like one
  // Names are visited from a to g; f.yml matches and ends the walk, so the directory g.yml is
  // never reached.
  EXPECT_EQ(Search(kSha).value(), dir_ + "/f.tar");
  const std::string log = Log();
  // Decode errors come from a (empty), b (sequence value), c (not a mapping) and d (broken YAML);
  // e decodes and is passed over by its digest.
  size_t decodes = 0;
  for (size_t p = log.find("ERROR decode"); p != std::string::npos; p = log.find("ERROR decode", p + 1)) ++decodes;
  EXPECT_EQ(decodes, 4u) << Log();
}

TEST_F(ImageDir, UnreadableDefinitionIsLoggedAndPassedOver) {
  // A link whose target is gone cannot be opened, even by root.
  fs::create_symlink(dir_ + "/gone.yml", dir_ + "/a.yml");
  Write("b.yml", def(kSha, "b.tar"));
  EXPECT_EQ(Search(kSha).value(), dir_ + "/b.tar");
  // Opening follows the dangling link and fails; the failure is logged and the walk goes on to
  // b.yml.
  EXPECT_NE(Log().find("ERROR open "), std::string::npos) << Log();
}

TEST_F(ImageDir, NoImageDirectory) {
  auto log = common::log::Logger(common::log::NewTextHandler(sink_));
  EXPECT_EQ(searchImageDef(ctx_, "", "img", kSha, log).error().Message(), "image not found");
  EXPECT_EQ(searchImageDef(ctx_, dir_ + "/missing", "img", kSha, log).error().Message(), "image not found");
  Write("file", "x");
  EXPECT_EQ(searchImageDef(ctx_, dir_ + "/file", "img", kSha, log).error().Message(), "image not found");
  // The missing path and the regular file are both logged as invalid images paths before the
  // not-found error.
  EXPECT_NE(Log().find("invalid images path"), std::string::npos);
  EXPECT_EQ(searchImageDef(ctx_, dir_, "reg/img:1", "", log).error().Message(),
            "need to specify sha256 for image reg/img:1");
}

TEST_F(ImageDir, SymbolicLinksLeadOnlyIntoTheImageDirectoryItself) {
  Write("../elsewhere/a.yml", def(kSha, "a.tar"));
  // Inside the walk, entries are read with lstat, so linked is seen as a link rather than a
  // directory, and its name is no definition name.
  fs::create_directory_symlink(top_ + "/elsewhere", dir_ + "/linked");
  EXPECT_FALSE(Search(kSha)) << "a link to a directory was followed";
  // The image directory given as a link is searched as the directory.
  fs::create_directory_symlink(top_ + "/elsewhere", top_ + "/imagelink");
  auto log = common::log::Logger(common::log::NewTextHandler(sink_));
  // The root is checked with stat, which follows the link; the result keeps the link's path
  // because paths are joined as text.
  EXPECT_EQ(searchImageDef(ctx_, top_ + "/imagelink", "img", kSha, log).value(), top_ + "/imagelink/a.tar");
}

// Files named like definitions that are no regular files, or too large to
// be one, are passed over at once with their ERROR line: none of them can
// hold the search. A link to a regular file is read as that file.
TEST_F(ImageDir, OnlyRegularFilesOfAtMostOneMebibyteAreRead) {
  // The walk order is a to f, then target; the first four are refused, e holds kOther, and f is a
  // link to the matching real.yaml.
  ASSERT_EQ(::mkfifo((dir_ + "/a.yml").c_str(), 0644), 0);   // a pipe nobody writes to
  fs::create_symlink("/dev/zero", dir_ + "/b.yml");           // a device that never ends
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sockPath = dir_ + "/c.yml";
  ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
  std::strncpy(sa.sun_path, sockPath.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  // 2 MiB: the digest at its start, padding after it.
  Write("d.yml", def(kSha, "big.tar") + "# " + std::string(2u << 20, 'x') + "\n");
  // Exactly at the limit is still read.
  std::string atLimit = def(kOther, "limit.tar") + "# ";
  // The definition, "# ", the padding and the final newline add up to exactly kMaxDefinitionBytes,
  // which is not above the limit, so the file is read.
  atLimit += std::string(kMaxDefinitionBytes - atLimit.size() - 1, 'x') + "\n";
  ASSERT_EQ(atLimit.size(), kMaxDefinitionBytes);
  Write("e.yml", atLimit);
  Write("target/real.yaml", def(kSha, "../linked.tar"));
  // The disk image is joined to the link's directory, not the target's, so "../linked.tar" from
  // dir_ gives top_/linked.tar.
  fs::create_symlink(dir_ + "/target/real.yaml", dir_ + "/f.yml");

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Search(kSha).value(), top_ + "/linked.tar");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(Search(kOther)) << "the file at the limit was not read: " << Log();
  // One ERROR "open" line for each of the four, with its reason.
  size_t opens = 0;
  // Each search passes a, b, c and d before its match at e or f, which gives four ERROR open lines
  // per search.
  for (const auto& line : sink_->Lines()) {
    if (line.find("ERROR open ") == std::string::npos) continue;
    ++opens;
    const bool known = line.find(dir_ + "/a.yml: not a regular file") != std::string::npos ||
                       line.find(dir_ + "/b.yml: not a regular file") != std::string::npos ||
                       // A socket cannot even be opened.
                       line.find(dir_ + "/c.yml: no such device or address") != std::string::npos ||
                       line.find(dir_ + "/d.yml: definition larger than 1 MiB") != std::string::npos;
    EXPECT_TRUE(known) << line;
  }
  EXPECT_EQ(opens, 8u) << Log();  // two searches
  ::close(sock);
}

TEST_F(ImageDir, ACancelledSearchEndsWithTheContextsError) {
  for (int i = 0; i < 50; ++i) Write("d" + std::to_string(i) + ".yml", def(kOther, "x.tar"));
  Write("z.yml", def(kSha, "z.tar"));
  auto ctx = common::Context::WithCancel(common::Context::Background());
  // The first visit of the root sees the cancelled context and returns; the result is empty, so
  // the context's error comes back.
  ctx->Cancel();
  auto r = searchImageDef(ctx, dir_, "img", kSha, common::log::Logger(common::log::NewTextHandler(sink_)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::ErrorKind::Cancelled)) << r.error().Message();
  // Nothing was opened, so no ERROR line was written.
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST(ImageDefinition, DecodesTheFirstDocument) {
  // The "---" starts a second document, which is not read; "extra" has a map value but is not one
  // of the seven keys, so it is skipped.
  auto d = DecodeImageDefinition(
      "description: d\ndisk_image: n.tar\nid: 7\nlabel: L\nnode_definition_id: nd\nschema_version: 0.0.1\n"
      "sha256: abc\nextra: {a: 1}\n---\nsha256: second\n");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Description, "d");
  EXPECT_EQ(d->DiskImage, "n.tar");
  EXPECT_EQ(d->ID, "7");
  EXPECT_EQ(d->Label, "L");
  EXPECT_EQ(d->NodeDefinitionID, "nd");
  EXPECT_EQ(d->SchemaVersion, "0.0.1");
  EXPECT_EQ(d->Sha256, "abc");

  auto empty = DecodeImageDefinition("sha256:\ndisk_image: ~\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Sha256, "");
  EXPECT_EQ(empty->DiskImage, "");
  EXPECT_FALSE(DecodeImageDefinition(""));
  EXPECT_FALSE(DecodeImageDefinition("# only a comment\n"));
  EXPECT_FALSE(DecodeImageDefinition("just text"));
  // A known key with a mapping value is an error, unlike the unknown extra key above.
  EXPECT_FALSE(DecodeImageDefinition("label: {a: b}\n"));
}

TEST(RelativeToImageDir, Cases) {
  struct Case {
    std::string dir, path, want, err;
  };
  // /srv/imagesx shares only a text prefix with /srv/images, not a whole element, so it lies
  // outside; a relative directory and an absolute path cannot be related at all.
  const Case cases[] = {
      {"/srv/images", "/srv/images/sub/n.tar", "sub/n.tar", ""},
      {"/srv/images/", "/srv/images//sub/./n.tar", "sub/n.tar", ""},
      {"/srv/images", "/srv/images", ".", ""},
      {"images", "images/a/b.tar", "a/b.tar", ""},
      {".", "n.tar", "n.tar", ""},
      {"/srv/images", "/srv/other/n.tar", "", "path not under image dir"},
      {"/srv/images", "/srv/images/../n.tar", "", "path not under image dir"},
      {"/srv/images", "/srv", "", "path not under image dir"},
      {"/srv/images", "/srv/imagesx/n.tar", "", "path not under image dir"},
      {"images", "/srv/images/n.tar", "", "Rel: can't make /srv/images/n.tar relative to images"},
  };
  for (const auto& c : cases) {
    auto r = relativeToImageDir(c.dir, c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.dir << " " << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.dir << " " << c.path;
    } else {
      ASSERT_FALSE(r) << c.dir << " " << c.path << ": " << *r;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(CleanPath, Cases) {
  // ".." after a name removes that name; at the start of a relative path it is kept, and at the
  // root of an absolute one it is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},           {"a//b/", "a/b"},  {"./a/./b", "a/b"},
      {"a/../..", ".."}, {"/../a", "/a"},      {"a/b/../c", "a/c"}, {"../../a", "../../a"},
      {"//x", "/x"},     {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace kavrin::images
