// The API browser as a person opens it: headless Chromium loads
// "/api/v0/ui/" from the test server, the page fetches the document and
// lists every operation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "kavrin/apidoc/apidoc_testing.hpp"
#include "kavrin/testing/operations_testing.hpp"

namespace kavrin {
namespace {

std::string findChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

// The options that keep Chromium from reaching anything but the test server.
std::vector<std::string> chromiumArgs(const std::string& chromium, const std::string& profile) {
  return {"timeout", "180", chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
          "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--disable-dev-shm-usage", "--user-data-dir=" + profile};
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = findChromium();
    if (chromium_.empty()) {
      // CI installs Chromium (scripts/test.sh); elsewhere it is optional.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "chromium is not installed";
      GTEST_SKIP() << "chromium is not installed (INSTALL_BROWSER=1 scripts/install-deps.sh)";
    }
    ASSERT_TRUE(server_.ok()) << "the test server did not start";
    ASSERT_FALSE(dir_.path().empty());
  }
  std::string chromium_;
  apidoc_test::TestServer server_;
  apidoc_test::TempDir dir_;
};

TEST_F(Browser, PageListsEveryOperation) {
  auto args = chromiumArgs(chromium_, dir_.path() + "/profile");
  // Virtual time lets the page finish its scripts and the document fetch
  // before the DOM is written out.
  args.insert(args.end(), {"--virtual-time-budget=20000", "--dump-dom", server_.url("/api/v0/ui/")});
  auto [status, dom] = apidoc_test::RunCommand(args);
  ASSERT_EQ(status, 0) << dom;
  EXPECT_NE(dom.find("Orrery containers"), std::string::npos) << dom.substr(0, 2000);
  // Swagger UI gives each operation an element "operations-<tag>-<operationId>".
  for (const auto& [method, path, op] : testing::kOperations) {
    EXPECT_NE(dom.find("operations-default-" + op), std::string::npos) << op;
  }
  EXPECT_NE(dom.find("Start a node"), std::string::npos);
  EXPECT_NE(dom.find("/api/v0/swagger.json"), std::string::npos);  // the explorer bar shows the document URL
}

TEST_F(Browser, Screenshot) {
  std::string shot = dir_.path() + "/apidoc.png";
  auto args = chromiumArgs(chromium_, dir_.path() + "/profile");
  args.insert(args.end(), {"--virtual-time-budget=20000", "--window-size=1280,1600", "--screenshot=" + shot,
                           server_.url("/api/v0/ui/")});
  auto [status, out] = apidoc_test::RunCommand(args);
  ASSERT_EQ(status, 0) << out;
  std::ifstream in(shot, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Keep the picture for a person to look at when asked to.
  if (const char* keep = std::getenv("APIDOC_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary) << png;
  }
}

}  // namespace
}  // namespace kavrin
