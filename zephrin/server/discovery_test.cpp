#include "zephrin/server/discovery.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "zephrin/server/fs_watcher.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"

namespace zephrin::server {
namespace {

using namespace std::chrono_literals;

TEST(DeriveSocketIds, LabAndNodeFromThePath) {
  const struct {
    std::string dir, path, lab, node;
  } cases[] = {
      {"/d", "/d/lab1/node1.sock", "lab1", "node1"},
      {"/d", "/d/root.sock", "default", "root"},
      {"/d/", "/d/lab1/node1.sock", "lab1", "node1"},
      {"/d", "/d/a/b/c.sock", "b", "c"},
      {"./d", "d/lab/n.sock", "lab", "n"},
      {"/d", "/d/lab/n.sock.sock", "lab", "n.sock"},
      {"/d", "/d/lab/n", "lab", "n"},
      // Not under the directory: the relative path climbs out, and its last
      // two parts still name lab and node.
      {"/d", "/elsewhere/lab/n.sock", "lab", "n"},
      // No relative path exists between a relative and an absolute path: the
      // fallback takes the path as it stands.
      {"d", "/x/y.sock", "x", "y"},
  };
  for (const auto& c : cases) {
    auto ids = deriveSocketIds(c.dir, c.path);
    EXPECT_EQ(ids.labid, c.lab) << c.dir << " " << c.path;
    EXPECT_EQ(ids.nodeID, c.node) << c.dir << " " << c.path;
  }
}

void bindSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(IsSocketFile, NameAndKind) {
  testing::TempDir tmp;
  bindSocket(tmp / "s.sock");
  bindSocket(tmp / "plain");
  std::ofstream(tmp / "f.sock") << "x";
  ::symlink((tmp / "s.sock").c_str(), (tmp / "link.sock").c_str());
  EXPECT_TRUE(isSocketFile(tmp / "s.sock"));
  EXPECT_TRUE(isSocketFile(tmp / "link.sock"));  // links are followed
  EXPECT_FALSE(isSocketFile(tmp / "plain"));
  EXPECT_FALSE(isSocketFile(tmp / "f.sock"));
  EXPECT_FALSE(isSocketFile(tmp / "missing.sock"));
  EXPECT_FALSE(isSocketFile(".sock"));
}

// Waits for the next event whose path is `path`.
std::optional<FsWatcher::Event> nextFor(FsWatcher& w, const std::string& path) {
  auto ctx = common::Context::WithTimeout(common::Context::Background(), 10s);
  while (auto item = w.Next(*ctx)) {
    if (auto* ev = std::get_if<FsWatcher::Event>(&*item); ev && ev->path == path) return *ev;
  }
  return std::nullopt;
}

TEST(FsWatcher, ReportsEntriesOfWatchedDirectoriesOnly) {
  testing::TempDir tmp;
  auto w = FsWatcher::New();
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Add(tmp.path()));
  ::mkdir((tmp / "lab").c_str(), 0755);
  auto made = nextFor(**w, tmp / "lab");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Has(FsWatcher::Create));
  EXPECT_EQ(made->OpString(), "CREATE");

  // Not recursive: nothing from inside lab until it is added.
  ASSERT_FALSE((*w)->Add(tmp / "lab"));
  bindSocket(tmp / "lab/n.sock");
  auto sock = nextFor(**w, tmp / "lab/n.sock");
  ASSERT_TRUE(sock);
  EXPECT_TRUE(sock->Has(FsWatcher::Create));
  ::unlink((tmp / "lab/n.sock").c_str());
  auto gone = nextFor(**w, tmp / "lab/n.sock");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Has(FsWatcher::Remove));
  EXPECT_FALSE((*w)->Add(tmp / "missing").Message().empty());
}

TEST(FsWatcher, ADirectoryAddedAgainUnderAnotherPathKeepsItsFirst) {
  testing::TempDir tmp;
  auto w = FsWatcher::New();
  ASSERT_TRUE(w.ok());
  ::mkdir((tmp / "lab").c_str(), 0755);
  ASSERT_EQ(::symlink("lab", (tmp / "alias").c_str()), 0);
  ASSERT_FALSE((*w)->Add(tmp / "lab"));
  ASSERT_FALSE((*w)->Add(tmp / "alias"));  // the same directory: the same watch
  bindSocket(tmp / "lab/n.sock");
  auto ev = nextFor(**w, tmp / "lab/n.sock");
  ASSERT_TRUE(ev) << "the socket's event came under another path";
  EXPECT_TRUE(ev->Has(FsWatcher::Create));
}

// A watched directory that was renamed reports its entries under the name
// it was watched by last, and one moved out of the watched tree reports
// nothing under its old name, which a new directory may have taken.
TEST(FsWatcher, AMovedDirectoryIsNotReportedUnderItsOldPath) {
  testing::TempDir tmp, outside;
  struct Case {
    std::string name;
    std::string moved_to;  // where lab goes
    bool made_again;       // a new lab is made (and watched) in its place
  };
  const Case cases[] = {
      {"renamed in the tree", tmp / "lab2", false},
      {"moved out, old name made again", outside / "lab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = FsWatcher::New();
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Add(tmp.path()));
    ASSERT_EQ(::mkdir((tmp / "lab").c_str(), 0755), 0);
    ASSERT_FALSE((*w)->Add(tmp / "lab"));
    ASSERT_EQ(::rename((tmp / "lab").c_str(), c.moved_to.c_str()), 0);
    // As the discovery does on the move's creation event of a directory.
    if (c.moved_to.rfind(tmp.path(), 0) == 0) {
      ASSERT_FALSE((*w)->Add(c.moved_to));
    }
    if (c.made_again) {
      ASSERT_EQ(::mkdir((tmp / "lab").c_str(), 0755), 0);
      ASSERT_FALSE((*w)->Add(tmp / "lab"));
    }
    bindSocket(c.moved_to + "/x.sock");
    const std::string last = c.made_again ? tmp / "lab/y.sock" : c.moved_to + "/x.sock";
    if (c.made_again) bindSocket(last);
    // Every event up to the last socket's: none names a path that is not
    // where its entry is.
    auto ctx = common::Context::WithTimeout(common::Context::Background(), 10s);
    bool seen = false;
    while (auto item = (*w)->Next(*ctx)) {
      const auto* ev = std::get_if<FsWatcher::Event>(&*item);
      if (!ev) continue;
      if (ev->Has(FsWatcher::Create) && ev->path.ends_with(".sock")) {
        struct stat st;
        EXPECT_EQ(::lstat(ev->path.c_str(), &st), 0) << "created, but not there: " << ev->path;
      }
      if (ev->path == last) {
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen) << "no event for " << last;
    std::filesystem::remove_all(c.moved_to);
    std::filesystem::remove_all(tmp / "lab");
  }
}

TEST(FsWatcher, CloseEndsAWaitingNextAndLaterAdds) {
  testing::TempDir tmp;
  auto w = FsWatcher::New();
  ASSERT_TRUE(w.ok());
  auto watcher = *w;
  ASSERT_FALSE(watcher->Add(tmp.path()));
  auto waiting = std::async(std::launch::async, [watcher] {
    auto ctx = common::Context::Background();
    return watcher->Next(*ctx).has_value();
  });
  std::this_thread::sleep_for(20ms);  // let it block in poll (not needed for correctness)
  watcher->Close();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(watcher->Add(tmp.path()).Message(), "watcher closed");
  auto ctx = common::Context::Background();
  EXPECT_FALSE(watcher->Next(*ctx).has_value());
  watcher->Close();  // again: nothing happens
}

}  // namespace
}  // namespace zephrin::server
