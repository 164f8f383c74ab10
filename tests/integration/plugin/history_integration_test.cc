// The history walk through the plugin executable against the HTTPS double: what the
// "historyCache" setting changes in the requests, the figures in the frame's meta, and walks that
// end on their bounds when the pages would never end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "models/instant.h"
#include "tests/support/history_plugin.h"
#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tests/support/replies.h"
#include "tests/support/scratch_folder.h"
#include "tools/arrow-reader/arrow_reader.h"
#include "tools/host-simulator/simulator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using testsupport::history::ExpectSameRows;
using testsupport::history::kNewest;
using testsupport::history::PageOf;
using testsupport::history::Rows;
using testsupport::history::Source;

const std::string kCharacterPath = testsupport::history::CharacterPath("7");

class HistoryTest : public testsupport::PluginHostTest {
 protected:
  void Launch(std::vector<std::pair<std::string, std::string>> environment = {}) {
    testsupport::history::ServeDefinitions(api_);
    testsupport::Environment variables{{"QELMIRA_API_ORIGIN", api_.Origin()},
                                       {"SSL_CERT_FILE", api_.CaFile()}};
    variables.insert(variables.end(), environment.begin(), environment.end());
    LaunchWith(std::move(variables));
  }

  // The one query of a call, over the range [from, to] in Unix seconds.
  hostsim::DataReply Query(const hostsim::DataSource& source, std::int64_t from = 0,
                           std::int64_t to = kNewest) {
    return testsupport::history::Query(host_->Connection(), source, "7", from, to);
  }

  std::vector<std::string> PagesAsked() const {
    std::vector<std::string> pages;
    for (const auto& request : api_.RequestsTo(kCharacterPath)) pages.push_back(request.Values("page").at(0));
    return pages;
  }

  testsupport::HttpsDouble api_;
};

std::string MetaOf(const hostsim::DataReply& reply) {
  if (reply.frames.size() != 1) return {};
  const auto file = arrow_reader::DecodeArrowFile(reply.frames[0]);
  if (!file) return {};
  for (const auto& [key, value] : file->schemaMetadata) {
    if (key == "meta") return value;
  }
  return {};
}

TEST_F(HistoryTest, WithoutTheCacheEveryQueryWalksAsBeforeAndWithItARefreshAsksPageZero) {
  api_.Serve(kCharacterPath, {.body = PageOf(0, 0)});  // every page after the last
  for (int page = 0; page < 2; ++page) {
    api_.ServeWhen(kCharacterPath, "page", std::to_string(page), {.body = PageOf(page * 250, 250)});
  }
  Launch();
  // Off: twice the walk of every page up to the empty one (and pages asked ahead of it).
  const auto off = Source(1, R"({"historyCache":false})");
  for (int run = 0; run < 2; ++run) EXPECT_EQ(Rows(Query(off)), 500U);
  for (const char* page : {"0", "1", "2"}) EXPECT_EQ(std::ranges::count(PagesAsked(), page), 2) << page;

  // On (the default): the first query walks, the refresh asks page 0 alone; same rows.
  const auto first = Query(Source(2, "{}"));
  const auto refresh = Query(Source(2, "{}"));
  EXPECT_EQ(Rows(first), 500U);
  EXPECT_EQ(Rows(refresh), 500U);
  EXPECT_EQ(PagesAsked().back(), "0");
  // The process's counts: one walk met what was held; the activities of the one history held.
  const auto metrics = host_->Connection().CollectMetrics();
  ASSERT_TRUE(metrics) << metrics.error().Describe();
  EXPECT_THAT(*metrics, HasSubstr("\nplugins_cache_hits_total 1\n"));
  EXPECT_THAT(*metrics, HasSubstr("\nplugins_cache_held_activities 500\n"));
  // The figures reach the host in the frame's meta.
  EXPECT_EQ(MetaOf(refresh), R"({"typeVersion":[0,0],"stats":[{"displayName":"Upstream requests","value":1},)"
                             R"({"displayName":"Activity history pages read","value":1},)"
                             R"({"displayName":"Activities served from the cache","value":250}]})");
}

TEST_F(HistoryTest, PagesThatNeverEndOrRepeatEndTheWalkWithAnErrorAndThePluginServesOn) {
  for (int page = 0; page < 20; ++page) {
    api_.ServeWhen(kCharacterPath, "page", std::to_string(page), {.body = PageOf(page * 250, 250)});
  }
  Launch({{"QELMIRA_ROW_LIMIT", "1000"}});
  const auto off = Source(1, R"({"historyCache":false})");
  const auto endless = Query(off);
  EXPECT_EQ(endless.error,
            "unable to get activity history: the query would hold more than 1000 rows, the row limit");
  EXPECT_EQ(endless.status, 400);
  // The walk took pages 0 to 4; none was asked further ahead of it than a walk has in flight.
  const auto highest = [this] {
    long long most = 0;
    for (const auto& page : PagesAsked()) most = std::max(most, std::stoll(page));
    return most;
  };
  EXPECT_LE(highest(), 4 + 8);

  // Every page from page 1 on repeats page 0.
  for (int page = 1; page < 20; ++page) {
    api_.ServeWhen(kCharacterPath, "page", std::to_string(page), {.body = PageOf(0, 250)});
  }
  const auto repeating = Query(off);
  EXPECT_EQ(repeating.error, "unable to get activity history: page 1 holds only activities already read");
  EXPECT_EQ(repeating.status, 502);  // what the web API pages cannot be read as a history

  // A range that ends inside the pages is answered as before.
  EXPECT_EQ(Rows(Query(off, kNewest - 60 * 99, kNewest)), 100U);
}

}  // namespace

namespace {

// The plugin killed with SIGKILL right after its answers, while the writes they queued may be
// under way, 20 times over one folder: after every start each answer is an uncached walk's, and
// a history the previous process kept is answered from disk with page 0 alone when it got there.
TEST_F(HistoryTest, KilledInTheMiddleOfWritesEveryStartAnswersAsAnUncachedWalk) {
  for (int page = 0; page < 3; ++page) {
    api_.ServeWhen(kCharacterPath, "page", std::to_string(page),
                   {.body = PageOf(page * 250, page < 2 ? 250 : 0)});
  }
  const testsupport::ScratchFolder scratch("qelmira-kill-test");
  ASSERT_TRUE(scratch.Ok());
  const std::filesystem::path& folder = scratch.path();
  const testsupport::Environment onDisk{{"GF_PLUGIN_CACHE_DIR", (folder / "store").string()}};
  Launch(onDisk);
  const auto walked = Query(Source(1, R"({"historyCache":false})"));
  ASSERT_EQ(Rows(walked), 500U);

  const auto cached = [](int round) {
    auto source = Source(100 + round, "{}");
    source.settings.uid = "source-" + std::to_string(round);
    return source;
  };
  std::mt19937 random(5);
  std::size_t fromDisk = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      const std::size_t before = PagesAsked().size();
      ExpectSameRows(Query(cached(round - 1)), walked);
      if (PagesAsked().size() - before == 1) ++fromDisk;
    }
    ExpectSameRows(Query(cached(round)), walked);  // a fresh walk, whose history is put
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_EQ(::kill(host_->Process().Pid(), SIGKILL), 0);
    host_->Stop(std::chrono::milliseconds(0));
    host_.reset();
    if (HasFailure()) break;
    Launch(onDisk);
  }
  // Most writes outrun the kill; some must have reached the disk for the test to mean anything.
  EXPECT_GT(fromDisk, 0U);
  std::cout << "histories answered from disk after a kill: " << fromDisk << " of 19\n";
}

// A store that cannot be used leaves the plugin serving from memory after one warn line saying
// why; a store file of foreign bytes is set aside and a new one made, without a failed query.
TEST_F(HistoryTest, AStoreThatCannotBeUsedLeavesTheCacheInMemoryWithOneWarnLine) {
  for (int page = 0; page < 3; ++page) {
    api_.ServeWhen(kCharacterPath, "page", std::to_string(page),
                   {.body = PageOf(page * 250, page < 2 ? 250 : 0)});
  }
  const testsupport::ScratchFolder scratch("qelmira-unusable-test");
  ASSERT_TRUE(scratch.Ok());
  const std::filesystem::path& folder = scratch.path();
  std::filesystem::create_directory(folder / "real");
  std::filesystem::create_symlink(folder / "real", folder / "link");
  std::filesystem::create_directory(folder / "foreign", folder);
  std::filesystem::permissions(folder / "foreign", std::filesystem::perms::owner_all);
  {
    std::ofstream foreign(folder / "foreign" / "store.sqlite", std::ios::binary);
    foreign << std::string(8192, '\x5a');
  }
  struct Case {
    std::string name;
    std::filesystem::path cacheDir;
    std::size_t warnLines;
  };
  const Case cases[] = {{"a symbolic link", folder / "link", 1}, {"a foreign file", folder / "foreign", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch({{"GF_PLUGIN_CACHE_DIR", c.cacheDir.string()}});
    auto source = Source(7, "{}");
    source.settings.uid = "unusable";
    EXPECT_EQ(Rows(Query(source)), 500U);
    EXPECT_EQ(Rows(Query(source)), 500U);
    const auto stop = host_->Stop();
    const std::string log = host_->Process().Stderr();
    host_.reset();
    EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe();
    std::size_t warnLines = 0;
    for (auto at = log.find("serving from memory"); at != std::string::npos;
         at = log.find("serving from memory", at + 1)) {
      ++warnLines;
    }
    EXPECT_EQ(warnLines, c.warnLines) << log;
  }
  bool setAside = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "foreign")) {
    setAside = setAside || entry.path().filename().string().starts_with("store.sqlite.corrupt-");
  }
  EXPECT_TRUE(setAside);
}

}  // namespace
