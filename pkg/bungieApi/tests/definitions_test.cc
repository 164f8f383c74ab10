// The definition caches: most cases make caches of their own, one case shows the process's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "backend/metrics.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"
#include "pkg/store/store.h"
#include "pkg/store/tests/scratch.h"
#include "tests/support/manual_clock.h"
#include "tests/support/prometheus_text.h"

namespace bungieApi {
namespace {

using testing::CapturedLog;
using testing::ClientOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Json;
using testsupport::HttpsDouble;

// The manifest reply names the two table paths below, so a fill has to ask for the manifest before
// it can ask for a table.
constexpr std::string_view kManifestPath = "/Platform/Destiny2/Manifest/";
constexpr std::string_view kActivityPath = "/common/en/DestinyActivityDefinition-1.json";
constexpr std::string_view kModePath = "/common/en/DestinyActivityModeDefinition-1.json";

// The second hash is above 2147483647, the largest signed 32-bit value, so a lookup that narrowed
// hashes to that type would miss it.
constexpr std::string_view kActivityTable = R"({
  "1077850348":{"displayProperties":{"name":"Prophecy","hasIcon":true},"hash":1077850348,"redacted":false},
  "2693136600":{"displayProperties":{"name":"The Whisper"},"isPvP":false}})";

// Hashes out of order; modes 5 and 6 each carried twice.
constexpr std::string_view kModeTable = R"({
  "3":{"displayProperties":{"name":"Crucible C"},"modeType":5},
  "1":{"displayProperties":{"name":"Crucible A"},"modeType":5},
  "2":{"displayProperties":{"name":"Social"},"modeType":6},
  "9":{"displayProperties":{"name":"Social again"},"modeType":6}})";

// Carries no version; ServeVersion builds the manifests whose version matters.
std::string Manifest() { return replies::Manifest(kActivityPath, kModePath); }

// Serving a path again replaces its earlier reply, which lets a test change what the web API says
// between two fills.
void ServeApi(HttpsDouble& server, std::string_view activities = kActivityTable,
              std::string_view modes = kModeTable) {
  server.Serve(std::string(kManifestPath), Json(Manifest()));
  server.Serve(std::string(kActivityPath), Json(std::string(activities)));
  server.Serve(std::string(kModePath), Json(std::string(modes)));
}

// A client of the double with caches of its own.
BungieAPI ClientOf(const HttpsDouble& server, std::shared_ptr<DefinitionCaches> caches) {
  return testing::ClientOf(server, std::string(testing::kApiKey), {.definitions = std::move(caches)});
}

// The process's counts of table fills started and of those that failed.
std::pair<double, double> FillCounts() {
  auto scraped = testsupport::ParsePrometheusText(backend::metrics::CollectAll().value_or(""));
  // A counter cannot fall below zero, so -1 keeps unreadable text or a missing counter apart from
  // a true count of 0.
  if (!scraped) return {-1, -1};
  return {scraped->Value("plugins_definition_fills_total").value_or(-1),
          scraped->Value("plugins_definition_fill_failures_total").value_or(-1)};
}

// The lines above debug level.
std::vector<std::string> Logged(std::vector<std::string> lines) {
  std::erase_if(
      lines, [](const std::string& line) { return line.find(R"("@level":"debug")") != std::string::npos; });
  return lines;
}

std::size_t RequestsTo(const HttpsDouble& server, std::string_view path) {
  return server.RequestsTo(std::string(path)).size();
}

// An absent hash gives nullopt, while an entry whose name could not be read gives an empty string.
// The tests rely on the difference.
std::optional<std::string> ActivityName(const BungieAPI& client, std::int64_t hash) {
  return testsupport::ActivityNameOf(client, hash);
}

// Looks up by mode type, not by hash: in kModeTable, 6 finds the entry with hash 2.
std::optional<std::string> ModeName(const BungieAPI& client, std::int64_t modeType) {
  auto definition = testsupport::ModeDefinitionOf(client, modeType);
  if (!definition) return std::nullopt;
  return definition->DisplayProperties.Name;
}

std::shared_ptr<const ActivityModeDefinitions> AllModes(const BungieAPI& client) {
  return client.GetAllActivityModeDefinitions(testsupport::LookupCall().context());
}

// The first lookup makes all three requests: the manifest, then both tables. Hash 42 and mode 77
// are in neither table, and the exact counts show that an unknown key is answered with nullopt and
// does not start another fill.
TEST(DefinitionCaches, OneManifestFillsBothTablesThenTheyAnswerWithoutRequests) {
  HttpsDouble server;
  ServeApi(server);
  const BungieAPI client = ClientOf(server, std::make_shared<DefinitionCaches>());

  EXPECT_EQ(ActivityName(client, 1077850348), "Prophecy");
  EXPECT_EQ(ActivityName(client, 2693136600), "The Whisper");
  EXPECT_EQ(ActivityName(client, 42), std::nullopt);
  EXPECT_EQ(ModeName(client, 6), "Social");
  EXPECT_EQ(ModeName(client, 77), std::nullopt);
  EXPECT_NE(AllModes(client), nullptr);
  EXPECT_TRUE(testsupport::ActivityTableStatus(client));
  EXPECT_TRUE(testsupport::ModeTableStatus(client));
  EXPECT_EQ(RequestsTo(server, kManifestPath), 1U);
  EXPECT_EQ(RequestsTo(server, kActivityPath), 1U);
  EXPECT_EQ(RequestsTo(server, kModePath), 1U);
  EXPECT_EQ(server.Requests().size(), 3U);
}

// ---- Tables kept on disk between runs of the process ------------------------------------------

void ServeVersion(HttpsDouble& server, const std::string& version,
                  std::string_view activities = kActivityTable) {
  // The version is spliced in as one more JSON member, hence its leading comma. It is not escaped,
  // so it must not contain quotes.
  server.Serve(std::string(kManifestPath),
               Json(replies::Manifest(kActivityPath, kModePath, ",\"version\":\"" + version + "\"")));
  server.Serve(std::string(kActivityPath), Json(std::string(activities)));
  server.Serve(std::string(kModePath), Json(std::string(kModeTable)));
}

// Each call makes new caches over the given store, which is how the tests play a process that has
// just started.
std::shared_ptr<DefinitionCaches> CachesOn(const std::shared_ptr<store::Store>& disk) {
  return std::make_shared<DefinitionCaches>(
      DefinitionCaches::Options{.now = {}, .backOff = {}, .disk = disk});
}

// What an earlier process leaves: both tables of manifest "v1" in a store in `folder`, then
// whatever `spoil` does to the store.
void FillTablesOnDisk(const std::filesystem::path& folder,
                      const std::function<void(store::Store&)>& spoil = {}) {
  HttpsDouble server;
  ServeVersion(server, "v1");
  auto disk = store::testing::OpenIn(folder);
  // Looking up one activity is enough to fill both tables, so both reach the disk.
  EXPECT_EQ(ActivityName(ClientOf(server, CachesOn(disk)), 1077850348), "Prophecy");
  if (spoil) {
    // Flushed first, so that `spoil` finds the records as the fill left them and its own changes
    // come after.
    disk->Flush();
    spoil(*disk);
  }
  // Closed here because the callers open the same folder again.
  disk->Close();
}

// A first process fills the tables and keeps them; the next one (new caches over the same file)
// answers names before asking anything, and its first prefetch asks the manifest alone.
TEST(DefinitionCaches, ASecondProcessAnswersFromDiskAndChecksTheManifestOnce) {
  store::testing::ScratchFolder folder;
  FillTablesOnDisk(folder.path());
  HttpsDouble server;
  ServeVersion(server, "v1");
  auto disk = store::testing::OpenIn(folder.path());
  const auto caches = CachesOn(disk);
  // Current gives the tables as they stand and takes no client, so these names can only come from
  // the store; the count of 0 requests below confirms it.
  const DefinitionTables atStart = caches->Current();
  EXPECT_EQ(atStart.ActivityName(2693136600), "The Whisper");
  ASSERT_NE(atStart.ModeDefinition(5), nullptr);
  EXPECT_EQ(atStart.ModeDefinition(5)->DisplayProperties.Name, "Crucible A");  // iteration order kept
  EXPECT_EQ(caches->ManifestVersion(), "v1");
  EXPECT_EQ(server.Requests().size(), 0U);

  const BungieAPI second = ClientOf(server, caches);
  second.PrefetchDefinitions(backend::Context{});
  // The first prefetch has already checked the version in this process, so this one sends nothing.
  second.PrefetchDefinitions(backend::Context{});
  EXPECT_EQ(ModeName(second, 6), "Social");
  EXPECT_EQ(RequestsTo(server, kManifestPath), 1U);
  // A total of 1 means that no table was asked for: the manifest still says "v1", so the tables
  // from disk stay in use.
  EXPECT_EQ(server.Requests().size(), 1U);
}

// A new manifest version refills both tables at the first prefetch and keeps the new ones.
TEST(DefinitionCaches, AChangedManifestVersionRefillsTheTablesFromDisk) {
  store::testing::ScratchFolder folder;
  FillTablesOnDisk(folder.path());
  HttpsDouble server;
  // The name changes along with the version, so a refilled table can be told from the one on disk.
  ServeVersion(server, "v2", R"j({"1077850348":{"displayProperties":{"name":"Prophecy (renamed)"}}})j");
  {
    auto disk = store::testing::OpenIn(folder.path());
    const auto caches = CachesOn(disk);
    EXPECT_EQ(caches->Current().ActivityName(1077850348), "Prophecy");  // until the check
    ClientOf(server, caches).PrefetchDefinitions(backend::Context{});
    EXPECT_EQ(caches->Current().ActivityName(1077850348), "Prophecy (renamed)");
    EXPECT_EQ(caches->ManifestVersion(), "v2");
    EXPECT_EQ(RequestsTo(server, kActivityPath), 1U);
    // The mode table is the same as before and is asked for all the same: a refill follows the
    // manifest's version, not the content of a table.
    EXPECT_EQ(RequestsTo(server, kModePath), 1U);
    // Ends this run's use of the store, so that what is read after the block has to come back from
    // disk.
    disk->Close();
  }
  auto disk = store::testing::OpenIn(folder.path());
  // No client takes part here, so the new name must have been kept by the refill.
  EXPECT_EQ(CachesOn(disk)->Current().ActivityName(1077850348), "Prophecy (renamed)");
}

// A manifest check that fails leaves the tables from disk in place, and is not tried again
// before the back-off: a web API that is down is not asked at every query.
TEST(DefinitionCaches, AFailedManifestCheckBacksOffBeforeTheNext) {
  store::testing::ScratchFolder folder;
  FillTablesOnDisk(folder.path());
  HttpsDouble server;
  // The reply arrives, but its ErrorStatus makes the check fail: an error reported by the web API
  // counts just as an unreachable one would.
  server.Serve(std::string(kManifestPath), Json(R"({"ErrorStatus":"SystemDisabled","Message":"Down."})"));
  auto disk = store::testing::OpenIn(folder.path());
  const testsupport::ManualClock clock;
  const auto caches = std::make_shared<DefinitionCaches>(
      DefinitionCaches::Options{.now = clock.Clock(), .backOff = std::chrono::seconds(60), .disk = disk});
  const BungieAPI client = ClientOf(server, caches);
  client.PrefetchDefinitions(backend::Context{});
  // How many requests one failed check makes is left open, so the number is remembered and the
  // later counts are compared with it.
  const std::size_t checked = RequestsTo(server, kManifestPath);
  EXPECT_GE(checked, 1U);
  // Three prefetches with no time passed, then one at 59 seconds: all fall within the back-off of
  // 60.
  for (int query = 0; query < 3; ++query) client.PrefetchDefinitions(backend::Context{});
  clock.Advance(std::chrono::seconds(59));
  client.PrefetchDefinitions(backend::Context{});
  EXPECT_EQ(RequestsTo(server, kManifestPath), checked) << "asked again within the back-off";
  EXPECT_EQ(caches->Current().ActivityName(1077850348), "Prophecy");

  // Past it, the next query checks again, and finds the new version.
  ServeVersion(server, "v2", R"j({"1077850348":{"displayProperties":{"name":"Prophecy (renamed)"}}})j");
  // 59 + 2 = 61 seconds since the failed check, so the next one is due.
  clock.Advance(std::chrono::seconds(2));
  client.PrefetchDefinitions(backend::Context{});
  EXPECT_GT(RequestsTo(server, kManifestPath), checked);
  EXPECT_EQ(caches->Current().ActivityName(1077850348), "Prophecy (renamed)");
  EXPECT_EQ(caches->ManifestVersion(), "v2");
}

// What fails its check or does not decode is not published: the tables are filled again.
TEST(DefinitionCaches, RecordsThatFailTheirCheckAreDroppedAndFilledAgain) {
  // FillTablesOnDisk runs `spoil` on a finished store, so each case differs from a good one in a
  // single record.
  struct Case {
    std::string name;
    std::function<void(store::Store&)> spoil;
  };
  const Case cases[] = {
      {"a names blob cut short",
       [](store::Store& disk) {
         auto found = disk.Get("definitions", "DestinyActivityDefinition", "v1|en|1");
         // A failed assertion leaves only this lambda: the test is marked as failed but goes on
         // with the record unspoiled.
         ASSERT_TRUE(found);
         // The key and the "v1|en|1" tag stay as they were, so the record still looks current and
         // only its nine remaining bytes give it away.
         disk.Put("definitions", "DestinyActivityDefinition", "v1|en|1", found->blob.substr(0, 9));
       }},
      {"a table of another manifest",
       [](store::Store& disk) {
         auto found = disk.Get("definitions", "DestinyActivityModeDefinition", "v1|en|1");
         ASSERT_TRUE(found);
         // The blob is whole and only its tag changes, from v1 to v0, so the two tables on disk
         // now belong to different manifests.
         disk.Put("definitions", "DestinyActivityModeDefinition", "v0|en|1", found->blob);
       }},
      {"names out of order",
       [](store::Store& disk) {
         auto names = ActivityNames::Decode(
             disk.Get("definitions", "DestinyActivityDefinition", "v1|en|1").value_or(store::Found{}).blob);
         ASSERT_TRUE(names);
         std::string blob = names->Encode();
         // Bytes 4 to 11 change places with bytes 12 to 19. The length stays the same, so a check
         // of the size alone would let this blob pass.
         std::swap_ranges(blob.begin() + 4, blob.begin() + 12, blob.begin() + 12);
         disk.Put("definitions", "DestinyActivityDefinition", "v1|en|1", blob);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::ScratchFolder folder;
    FillTablesOnDisk(folder.path(), c.spoil);
    HttpsDouble server;
    ServeVersion(server, "v1");
    auto disk = store::testing::OpenIn(folder.path());
    const auto caches = CachesOn(disk);
    // Holds in the second case too, where the activity record itself was left alone: a mode table
    // of another manifest keeps the activity table from being published as well.
    EXPECT_EQ(caches->Current().activities, nullptr);
    EXPECT_EQ(ActivityName(ClientOf(server, caches), 2693136600), "The Whisper");
    // The table is asked for although the manifest version equals that of the spoiled store, so
    // the refill follows from the dropped records.
    EXPECT_EQ(RequestsTo(server, kActivityPath), 1U);
  }
}

TEST(DefinitionCaches, ClientsGivenNoCachesShareTheProcesssOnes) {
  HttpsDouble server;
  ServeApi(server);
  // Fills the process's caches with three requests. The counts hold only if no earlier test in the
  // same process has filled them, which is why the other cases bring caches of their own.
  EXPECT_EQ(ActivityName(ClientOf(server), 1077850348), "Prophecy");
  // Another data source's client, with another key, is served from the same caches.
  const BungieAPI other = ClientOf(server, "another-key");
  EXPECT_EQ(ActivityName(other, 1077850348), "Prophecy");
  EXPECT_EQ(ModeName(other, 5), "Crucible A");
  EXPECT_EQ(server.Requests().size(), 3U);
  // Caches of its own start empty.
  const BungieAPI separate = ClientOf(server, std::make_shared<DefinitionCaches>());
  EXPECT_EQ(ActivityName(separate, 1077850348), "Prophecy");
  // The three requests above plus a complete fill for the separate caches: the manifest and both
  // tables again.
  EXPECT_EQ(server.Requests().size(), 6U);
}

// The table lists hashes 3, 1, 2, 9, and iteration gives 1, 2, 3, 9. Mode 5 is carried by hashes 3
// and 1, so the answer is "Crucible A" of hash 1, even though "Crucible C" stands first in the
// JSON.
TEST(DefinitionCaches, ModeLookupsAnswerTheFirstInIterationOrder) {
  HttpsDouble server;
  ServeApi(server);
  const BungieAPI client = ClientOf(server, std::make_shared<DefinitionCaches>());
  const auto all = AllModes(client);
  ASSERT_NE(all, nullptr);
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [hash, definition] : *all) order.emplace_back(hash, definition.DisplayProperties.Name);
  EXPECT_THAT(order, ElementsAre(std::pair{1, "Crucible A"}, std::pair{2, "Social"},
                                 std::pair{3, "Crucible C"}, std::pair{9, "Social again"}));
  EXPECT_EQ(ModeName(client, 5), "Crucible A");
  EXPECT_EQ(ModeName(client, 6), "Social");
}

// Both bodies hold the same entries, once compact and once with spaces, and must decode alike.
// Hash 3 comes three times and only {"modeType":7} remains. Its name is empty, which shows that a
// later entry replaces the earlier one whole instead of being merged into it.
TEST(DefinitionCaches, TheModeTableIsInHashOrderAndOfARepeatedHashTheLastStays) {
  for (std::string body :
       {std::string(R"({"3":{"displayProperties":{"name":"a"}},"1":{"displayProperties":{"name":"b"}},)"
                    R"("3":{"displayProperties":{"name":"c"}},"2":{},"3":{"modeType":7}})"),
        std::string(R"({"3": {"displayProperties": {"name": "a"}}, "1": {"displayProperties":)"
                    R"( {"name": "b"}}, "3": {"displayProperties": {"name": "c"}}, "2": {},)"
                    R"( "3": {"modeType": 7}})")}) {
    const auto decoded = DecodeActivityModeTable(models::PadForParsing(body));
    // A repeated hash is settled without being reported as a decoding error.
    ASSERT_TRUE(decoded.status) << body;
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> entries;
    for (const auto& [hash, definition] : decoded.table)
      entries.emplace_back(hash, definition.DisplayProperties.Name, definition.ModeType);
    EXPECT_THAT(entries, ElementsAre(std::tuple{1, "b", 0}, std::tuple{2, "", 0}, std::tuple{3, "", 7}))
        << body;
  }
}

// A value of the wrong kind, such as the number 7 for a name or the string "6" for a mode type,
// leaves that field empty, keeps the entry and shows up in the table's status. The key "twelve"
// cannot be a hash, so its entry is left out. The mode "Patrol" is therefore found under type 0,
// not 6.
TEST(DefinitionCaches, KeepEntriesWithAKindErrorAndSkipNonDecimalKeys) {
  HttpsDouble server;
  ServeApi(server, R"({"10":{"displayProperties":{"name":"Kept"}},
                       "11":{"displayProperties":{"name":7},"hash":11},
                       "twelve":{"displayProperties":{"name":"Skipped"}}})",
           R"({"20":{"displayProperties":{"name":"Patrol"},"modeType":"6"}})");
  const BungieAPI client = ClientOf(server, std::make_shared<DefinitionCaches>());
  CapturedLog log;

  auto filled = testsupport::ActivityTableStatus(client);
  ASSERT_FALSE(filled);  // the decoding failure is reported...
  EXPECT_EQ(ActivityName(client, 10), "Kept");
  EXPECT_EQ(ActivityName(client, 11), "");  // ...and the entry kept, its name empty
  EXPECT_EQ(ActivityName(client, 11).has_value(), true);

  EXPECT_FALSE(testsupport::ModeTableStatus(client));
  EXPECT_EQ(ModeName(client, 0), "Patrol");  // mode type left empty
  // Partly decoded is filled: no second fill, and no failed fill to report.
  EXPECT_EQ(server.Requests().size(), 3U);
  EXPECT_TRUE(Logged(log.Lines()).empty());
}

// Each round makes one fill fail, expects a single warn line, and then silence until 60 seconds
// have passed. The counters add up over the rounds: both tables start and fail {2, 2}, both start
// again and one fails {4, 3}, and at the end the activity table alone is filled {5, 3}.
TEST(DefinitionCaches, AFailedFillIsLoggedOnceAndBacksOffBeforeTheNext) {
  HttpsDouble server;
  const testsupport::ManualClock clock;
  // Only the clock is set here, so the 60 seconds expected in the warn line are the default
  // back-off.
  const BungieAPI client =
      ClientOf(server, std::make_shared<DefinitionCaches>(DefinitionCaches::Options{.now = clock.Clock()}));
  CapturedLog log;
  // The counters are the process's: count from where the binary's earlier tests left them.
  const auto before = FillCounts();
  const auto counted = [&] {
    const auto now = FillCounts();
    // Differences since the start of this test, so they go on growing from one case to the next.
    return std::pair{now.first - before.first, now.second - before.second};
  };

  struct Case {
    const char* what;
    std::function<void()> serve;
    const char* logged;                 // in the warn line's "error"
    std::pair<double, double> counted;  // table fills started and failed in this test
  };
  const std::vector<Case> cases{
      {"unreachable manifest",
       [&] {
         server.Serve(std::string(kManifestPath),
                      Json(R"({"ErrorStatus":"SystemDisabled","Message":"Down."})"));
       },
       "DestinyActivityDefinition: SystemDisabled: Down.; DestinyActivityModeDefinition: SystemDisabled: "
       "Down.",
       {2, 2}},
      // A table that is no JSON at all stores nothing; the other one is filled.
      {"error page for a table",
       [&] { ServeApi(server, "<html>oops</html>"); },
       "DestinyActivityDefinition: ",
       {4, 3}},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ActivityName(client, 1077850348), std::nullopt);
    const std::string console = ::testing::internal::GetCapturedStdout();
    // `requests` is 0 in the first round alone, which is also the only one whose manifest fails,
    // so the message is expected there and must be missing in the second.
    EXPECT_EQ(console.find("Unable to get manifest") != std::string::npos, requests == 0) << console;
    // Take also empties the capture, so the check within the back-off sees only lines written
    // after this one.
    const auto lines = Logged(log.Take());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], HasSubstr(R"("@level":"warn","@message":"Unable to fill definition caches")"));
    EXPECT_THAT(lines[0], HasSubstr(c.logged));
    EXPECT_THAT(lines[0], HasSubstr(R"("retryAfterSeconds":60)"));
    EXPECT_EQ(counted(), c.counted);
    const std::size_t afterFill = server.Requests().size();
    EXPECT_GT(afterFill, requests);

    // Within the back-off every lookup answers from the caches as they stand, with no request.
    clock.Advance(std::chrono::seconds(59));
    EXPECT_EQ(ActivityName(client, 1077850348), std::nullopt);
    // Reading the table's status must not start a fill either, which the unchanged request count
    // below confirms.
    EXPECT_FALSE(testsupport::ActivityTableStatus(client));
    EXPECT_EQ(server.Requests().size(), afterFill);
    EXPECT_TRUE(Logged(log.Take()).empty());
    // 59 + 1 = 60 seconds exactly: a fill is due on reaching the back-off, so the lookup of the
    // next round, or the one after the loop, starts it.
    clock.Advance(std::chrono::seconds(1));
    requests = afterFill;
  }
  // The second case filled the mode table from its one manifest; only the activity table is left.
  ServeApi(server);
  EXPECT_EQ(ActivityName(client, 1077850348), "Prophecy");
  EXPECT_EQ(ModeName(client, 6), "Social");
  EXPECT_EQ(server.Requests().size(), requests + 2);  // the manifest and the activity table
  EXPECT_TRUE(testsupport::ActivityTableStatus(client));
  EXPECT_TRUE(Logged(log.Lines()).empty());
  EXPECT_EQ(counted(), (std::pair<double, double>{5, 3}));
}

// Holds every manifest exchange until released, counting the exchanges by kind.
class GateTransport final : public Transport {
 public:
  // Answers from the tables above without any network. A held manifest gives up the lock while it
  // waits, so other exchanges and the counting methods can go on.
  backend::Result<HttpResponse> Exchange(const HttpRequest& request) const override {
    std::unique_lock lock(mutex_);
    if (request.url.find("/Manifest/") != std::string::npos) {
      ++manifests_;
      // Announced before the wait below, so that WaitForManifests can return while this exchange
      // is still held.
      changed_.notify_all();
      // Nothing closes the gate again, so a manifest asked for after Open passes straight through.
      changed_.wait(lock, [&] { return open_; });
      return HttpResponse{.status = 200, .body = Manifest(), .redirectTo = {}};
    }
    ++tables_;
    // Tells the two tables apart by path: "DestinyActivityModeDefinition" contains "ActivityMode",
    // "DestinyActivityDefinition" does not.
    const bool modes = request.url.find("ActivityMode") != std::string::npos;
    return HttpResponse{
        .status = 200, .body = std::string(modes ? kModeTable : kActivityTable), .redirectTo = {}};
  }
  // Returns once at least `count` manifests have arrived, at once if they already have. A test
  // uses it to be sure that a fill is under way before its next step.
  void WaitForManifests(int count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return manifests_ >= count; });
  }
  // The flag changes under the lock, so an exchange cannot check it, miss the change and then
  // sleep through the notification.
  void Open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Manifests() const {
    std::lock_guard lock(mutex_);
    return manifests_;
  }
  int Tables() const {
    std::lock_guard lock(mutex_);
    return tables_;
  }

 private:
  // Guards the gate and both counts. All of it is mutable because Exchange is const in the
  // interface.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool open_ = false;
  mutable int manifests_ = 0;
  mutable int tables_ = 0;
};

// The host is never contacted, as the transport answers each exchange itself. New caches for each
// client keep one test's fill from serving another.
BungieAPI GatedClient(std::shared_ptr<GateTransport> transport) {
  return BungieAPI("key", ClientOptions{.apiOrigin = "https://api.example.test",
                                        .transport = std::move(transport),
                                        .unixNow = [] { return std::int64_t{1}; },
                                        .definitions = std::make_shared<DefinitionCaches>(),
                                        .characterDescriptions = nullptr});
}

// The manifest is held while eight threads look up names, so those that come later meet a fill
// under way. One manifest and two tables for all eight show that they wait for that fill instead
// of starting their own.
TEST(DefinitionCaches, ConcurrentFirstLookupsShareOneFill) {
  constexpr int kThreads = 8;
  const auto transport = std::make_shared<GateTransport>();
  const BungieAPI client = GatedClient(transport);
  std::atomic<int> answered{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all the answers
    // before they are counted. The gate must be opened inside the block, or the join would never
    // end.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (ActivityName(client, 2693136600) == "The Whisper" && ModeName(client, 6) == "Social") ++answered;
      });
    }
    transport->WaitForManifests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the others reach the caches
    transport->Open();
  }
  EXPECT_EQ(answered.load(), kThreads);
  EXPECT_EQ(transport->Manifests(), 1);
  EXPECT_EQ(transport->Tables(), 2);
}

// Two calls need the same fill: the first makes it under a context that does not end, the second
// only waits and is cancelled.
TEST(DefinitionCaches, AWaitingCallersEndEndsItsWaitButNotTheFill) {
  const auto transport = std::make_shared<GateTransport>();
  const BungieAPI client = GatedClient(transport);
  auto filling = std::async(std::launch::async, [&] { return client.AwaitDefinitions(backend::Context{}); });
  // Makes sure that the first call is the one filling; otherwise the call cancelled below might
  // have started the fill itself.
  transport->WaitForManifests(1);

  const backend::CancelSource waiter;
  auto waiting = std::async(std::launch::async, [&] { return client.AwaitDefinitions(waiter.context()); });
  // A worker's prefetch never waits for a fill under way.
  client.PrefetchDefinitions(backend::Context{});
  waiter.Cancel();
  // The gate is still closed, so nothing but the cancellation can have ended this wait.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An ended wait returns the tables as they stand, here still unfilled, and not an error.
  EXPECT_EQ(waiting.get().activities, nullptr);

  transport->Open();
  EXPECT_NE(filling.get().activities, nullptr);
  EXPECT_EQ(transport->Manifests(), 1);
  // The waiter and the prefetch added no requests: everything came from the first call's fill.
  EXPECT_EQ(transport->Tables(), 2);
}

// Here the cancelled call is the one that fills. Cancelling before the gate opens means that the
// manifest arrives for a call already ended, so the fill stops before asking for a table. Unlike a
// failed fill, it writes no warn line.
TEST(DefinitionCaches, AFillWhoseCallEndsStopsAtItsNextStepAndIsNoFailure) {
  const auto transport = std::make_shared<GateTransport>();
  const BungieAPI client = GatedClient(transport);
  CapturedLog log;
  const backend::CancelSource call;
  auto filling = std::async(std::launch::async, [&] { return client.AwaitDefinitions(call.context()); });
  transport->WaitForManifests(1);
  call.Cancel();
  transport->Open();
  EXPECT_EQ(filling.get().activities, nullptr);
  EXPECT_EQ(transport->Tables(), 0);  // nothing more once no call needs the fill
  EXPECT_TRUE(Logged(log.Lines()).empty());

  // No back-off: the next call fills at once.
  EXPECT_NE(client.AwaitDefinitions(backend::Context{}).modes, nullptr);
  // One manifest from each fill, while both table requests belong to the second.
  EXPECT_EQ(transport->Manifests(), 2);
  EXPECT_EQ(transport->Tables(), 2);
}

}  // namespace
}  // namespace bungieApi
