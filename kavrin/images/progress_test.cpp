/*
 * Tests PullProgress by feeding it raw engine lines through DecodeJSONMessage and comparing the
 * percentages its callback received, the logged text and the kept failure. A parameterised suite
 * covers whole progress streams; two plain tests check the reported byte counts with the log, and
 * which error text is kept.
 */
#include "kavrin/images/progress.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log/handlers.hpp"

namespace kavrin::images {
namespace {

// Debug level is needed for the per-line "pull raw" entries to reach the sink.
common::log::HandlerOptions debugLevel() {
  common::log::HandlerOptions o;
  o.level = common::log::LevelDebug;
  return o;
}

struct Reported {
  int64_t percent, done, total;
  bool operator==(const Reported&) const = default;
};

// Collects everything one PullProgress produces: its log text in sink and every reported step in
// steps, in order.
struct Fold {
  std::shared_ptr<common::log::StringSink> sink = std::make_shared<common::log::StringSink>();
  std::vector<Reported> steps;
  PullProgress progress{"reg/img:1",
                        common::log::Logger(common::log::NewTextHandler(sink, debugLevel())),
                        [this](int64_t p, int64_t d, int64_t t) { steps.push_back({p, d, t}); }};

  // Returns the percents of all steps reported since the Fold was made, not only those from this
  // call.
  std::vector<int64_t> Feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) progress(DecodeJSONMessage(l));
    std::vector<int64_t> percents;
    for (const auto& s : steps) percents.push_back(s.percent);
    return percents;
  }
};

struct FoldCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<int64_t> percents;
};

class ProgressFold : public ::testing::TestWithParam<FoldCase> {};

// None of these streams carries an error line, so Failure must stay empty.
TEST_P(ProgressFold, ReportsEachStepOnce) {
  Fold f;
  EXPECT_EQ(f.Feed(GetParam().lines), GetParam().percents);
  EXPECT_FALSE(f.progress.Failure());
}

// An id fragment spliced before the closing brace of the engine_stream lines.
const std::string kLayer = R"("id":"6c048d449544")";

// Worked through the fold: in engine_stream the first Downloading is 36445 of 1064399, about 3 %,
// so 0; the full download gives 1064399 of 1064399, capped at 99; extraction then adds its own
// total, dropping to about 51 %, not reported; the Digest line brings 100. In two_layers, a's 100
// of 100 against b's 300 gives 100 of 400, 25 %, shown as 20; b's extraction total never appears,
// so b counts only its download. In overshoot, 150 of 100 is 150 %, capped at 99.
INSTANTIATE_TEST_SUITE_P(
    Streams, ProgressFold,
    ::testing::Values(
        // Download alone complete: 99, as no extraction total is known yet;
        // extraction gives 75 and 100, which fall to 70 and 99; 100 only
        // after the digest line.
        FoldCase{"one_layer",
                 {R"({"status":"Downloading","progressDetail":{"current":0,"total":1000},"id":"a"})",
                  R"({"status":"Downloading","progressDetail":{"current":150},"id":"a"})",
                  R"({"status":"Downloading","progressDetail":{"current":500},"id":"a"})",
                  R"({"status":"Download complete","id":"a"})",
                  R"({"status":"Extracting","progressDetail":{"current":500},"id":"a"})",
                  R"({"status":"Pull complete","id":"a"})",
                  R"({"status":"Digest: sha256:61cf4c156673be765c46a0113dfb5912dd65825b7bbcecf574576926967e2c27"})"},
                 {0, 10, 50, 99, 100}},
        // As the engine wrote it for a one-layer image of a local registry.
        FoldCase{"engine_stream",
                 {R"({"status":"Pulling from fimg/probe","id":"2"})",
                  R"({"status":"Pulling fs layer","progressDetail":{},)" + kLayer + "}",
                  R"({"status":"Downloading","progressDetail":{"current":36445,"total":1064399},"progress":"[=\u003e   ]  36.45kB/1.064MB",)" + kLayer + "}",
                  R"({"status":"Downloading","progressDetail":{"current":1064399,"total":1064399},"progress":"[==\u003e]  1.064MB/1.064MB",)" + kLayer + "}",
                  R"({"status":"Verifying Checksum","progressDetail":{},)" + kLayer + "}",
                  R"({"status":"Download complete","progressDetail":{},)" + kLayer + "}",
                  R"({"status":"Extracting","progressDetail":{"current":32768,"total":1064399},)" + kLayer + "}",
                  R"({"status":"Extracting","progressDetail":{"current":98304,"total":1064399},)" + kLayer + "}",
                  R"({"status":"Extracting","progressDetail":{"current":1064399,"total":1064399},)" + kLayer + "}",
                  R"({"status":"Extracting","progressDetail":{"current":1064399,"total":1064399},)" + kLayer + "}",
                  R"({"status":"Pull complete","progressDetail":{},)" + kLayer + "}",
                  R"({"status":"Digest: sha256:61cf4c156673be765c46a0113dfb5912dd65825b7bbcecf574576926967e2c27"})",
                  R"({"status":"Status: Downloaded newer image for 127.0.0.1:45123/fimg/probe:2"})"},
                 {0, 99, 100}},
        // Layers that never give a total: nothing to report.
        FoldCase{"no_totals",
                 {R"({"status":"Pulling fs layer","id":"a"})", R"({"status":"Download complete","id":"a"})",
                  R"({"status":"Extracting","progressDetail":{"current":10},"id":"a"})",
                  R"({"status":"Pull complete","id":"a"})", R"({"status":"Status: Image is up to date"})"},
                 {}},
        // Lines that are not JSON, or whose keys have other types, are passed over.
        FoldCase{"not_json",
                 {"garbage", "{", R"({"status":5,"id":"a"})",
                  R"({"status":"Downloading","progressDetail":{"current":"1","total":10},"id":"a"})",
                  R"({"status":"Downloading","progressDetail":{"current":5,"total":10},"id":"a"})", "[]"},
                 {50}},
        // Two layers weigh by their sizes; a layer only downloaded counts half.
        FoldCase{"two_layers",
                 {R"({"status":"Downloading","progressDetail":{"current":0,"total":300},"id":"b"})",
                  R"({"status":"Downloading","progressDetail":{"current":100,"total":100},"id":"a"})",
                  R"({"status":"Downloading","progressDetail":{"current":300,"total":300},"id":"b"})",
                  R"({"status":"Extracting","progressDetail":{"current":100,"total":100},"id":"a"})",
                  R"({"stream":"Loaded image: x\n"})"},
                 {0, 20, 99, 100}},
        // A current beyond its total shows as all, never more.
        FoldCase{"overshoot",
                 {R"({"status":"Downloading","progressDetail":{"current":150,"total":100},"id":"a"})",
                  R"({"status":"Digest: sha256:00"})"},
                 {99, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

// The garbage line is invalid and changes no progress, yet it is still logged as raw output.
TEST(ProgressFold, ReportsBytesAndLogsEachLine) {
  Fold f;
  f.Feed({R"({"status":"Downloading","progressDetail":{"current":150,"total":1000},"id":"a"})", "garbage"});
  ASSERT_EQ(f.steps.size(), 1u);
  // 150 of 1000 is 15 %, shown as 10, with the byte counts passed through unchanged.
  EXPECT_EQ(f.steps[0], (Reported{10, 150, 1000}));
  auto log = f.sink->Contents();
  EXPECT_NE(log.find("pull raw"), std::string::npos);
  EXPECT_NE(log.find("output: garbage"), std::string::npos);
  // The expected text follows from the key order PullProgress logs in: tag, percent with its %,
  // done, total.
  EXPECT_NE(log.find("pull progress tag: reg/img:1 percent: 10% done: 150 total: 1000"), std::string::npos) << log;
}

TEST(ProgressFold, KeepsTheFirstErrorOfTheStream) {
  struct Case {
    std::vector<std::string> lines;
    std::string failure;
  };
  // The first case has a later error that must not replace the first; the last has an empty error
  // string, which leaves no failure.
  const Case cases[] = {
      {{R"({"status":"Downloading","progressDetail":{"current":1,"total":10},"id":"a"})",
        R"({"errorDetail":{"message":"filesystem layer verification failed for digest sha256:ab"},"error":"filesystem layer verification failed for digest sha256:ab"})",
        R"({"error":"later"})"},
       "filesystem layer verification failed for digest sha256:ab"},
      {{R"({"errorDetail":{"code":1,"message":"only the detail"}})"}, "only the detail"},
      {{R"({"status":"Digest: sha256:00"})", R"({"error":""})"}, ""},
  };
  // Each case gets a fresh Fold, since a kept error would otherwise carry over into the next case.
  for (const auto& c : cases) {
    Fold f;
    f.Feed(c.lines);
    EXPECT_EQ(f.progress.Failure().Message(), c.failure);
    // An empty message must go with a false Failure, and a non-empty one with true.
    EXPECT_EQ(static_cast<bool>(f.progress.Failure()), !c.failure.empty());
  }
}

}  // namespace
}  // namespace kavrin::images
