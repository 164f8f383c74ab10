// Decode speed of the replies the plugin reads (a history page with every stat, a profile and both
// definition tables), each next to simdjson's bare DOM parse of the same bytes, and the memory the
// filled activity cache takes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/records.h"
#include "models/stat_ids.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/definitions.h"
#include "tests/support/replies.h"

namespace {

using History = models::DestinyResponse<models::DestinyActivityHistoryResults>;

// Makes up the content of the replies from a seeded generator, so one build measures the same
// bytes on every run. Each draw moves the generator on, so adding or removing one changes
// everything drawn after it.
class Writer {
 public:
  explicit Writer(unsigned seed) : random_(seed) {}

  // The generator yields 32-bit values, though its result type may be wider, so the cast loses
  // nothing.
  std::uint32_t Hash() { return static_cast<std::uint32_t>(random_()); }
  // Both ends are included, and low must not exceed high.
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    // Between includes its upper end, hence the size less one. The list must not be empty, or the
    // range would run from 0 to -1. The result refers into the list.
    return from[static_cast<std::size_t>(Between(0, static_cast<int>(from.size()) - 1))];
  }

  // Joins one to four words with single spaces. None of the words holds a quote or a backslash, so
  // names go into JSON without escaping.
  std::string Name() {
    static const std::vector<std::string> words = {
        "The",     "Glassway", "Salvage", "Legend", "Nightfall", "Ordeal", "Strike",    "Patrol",
        "Mission", "Survey",   "Private", "Match",  "Crucible",  "Gambit", "Heroic",    "Master",
        "Vault",   "of",       "Glass",   "Lost",   "Sector",    "Europa", "Dreaming",  "City",
        "Garden",  "Trials",   "Osiris",  "Iron",   "Banner",    "Dares",  "Eternity",  "Presage",
        "Shores",  "Dawn",     "Exotic",  "Quest:", "Harbinger", "Void",   "Expedition"};
    std::string name;
    for (int i = Between(1, 4); i > 0; --i) name += (name.empty() ? "" : " ") + Pick(words);
    return name;
  }

  // Repeats one passage and cuts it at exactly the length asked, so all texts begin alike and
  // differ only in length. The passage is plain ASCII without quotes, so the cut cannot split a
  // character and no escaping is needed.
  std::string Text(int length) {
    static const std::string lorem =
        "Coordinate your fireteam to take on this challenge. Haul up Golden Age salvage from the sea while "
        "defending against your foes, then return to the Tower before the Vex incursion reaches Europa. ";
    std::string text;
    while (static_cast<int>(text.size()) < length) text += lorem;
    text.resize(static_cast<std::size_t>(length));
    return text;
  }

  // The hashes are written as bare numbers, and a count of 0 gives "[]".
  std::string HashList(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i > 0 ? "," : "") + std::to_string(Hash());
    return list + "]";
  }

 private:
  std::mt19937 random_;
};

// The description is drawn anew on each call, 40 to 140 characters long, while the name comes from
// the caller so that several blocks of one entry can share it. The icon path is written even when
// hasIcon is false.
std::string DisplayProperties(Writer& w, const std::string& name, bool hasIcon) {
  return R"({"description":")" + w.Text(w.Between(40, 140)) + R"(","name":")" + name +
         R"(","icon":"/common/destiny2_content/icons/ba5400e0bef9781f2b2c0fd805345e15.png","iconHash":0,"hasIcon":)" +
         (hasIcon ? "true" : "false") + "}";
}

// One entry shaped like those of the real table (about 2.4 KB on average, 11 MB for 4,500).
std::string ActivityDefinition(Writer& w, std::uint32_t hash, int index) {
  // Drawn once, because all the display blocks of an entry carry the same name.
  const std::string name = w.Name();
  std::string modifiers = "[";
  for (int i = w.Between(0, 22); i > 0; --i) {
    // The list already holds "[", so a size above 1 means that an element is there and a comma is
    // due. The std::string is needed because two character pointers cannot be added.
    modifiers += (modifiers.size() > 1 ? "," : "") + std::string(R"({"activityModifierHash":)") +
                 std::to_string(w.Hash()) + "}";
  }
  modifiers += "]";
  std::string playlist = "[";
  for (int i = w.Between(0, 3); i > 0; --i) {
    playlist += (playlist.size() > 1 ? "," : "") + std::string(R"({"activityHash":)") +
                std::to_string(w.Hash()) +
                R"(,"directActivityModeHash":1686739444,"directActivityModeType":2,"activityModeHashes":)" +
                w.HashList(2) + R"(,"activityModeTypes":[2,7],"weight":0})";
  }
  playlist += "]";
  // Between(0, 2) has three equally likely results, so about one entry in three gets this optional
  // block.
  const std::string selectionScreen =
      w.Between(0, 2) == 0 ? R"(,"selectionScreenDisplayProperties":)" + DisplayProperties(w, name, false)
                           : "";
  return R"({"displayProperties":)" + DisplayProperties(w, name, true) + R"(,"originalDisplayProperties":)" +
         DisplayProperties(w, name, false) + selectionScreen +
         R"(,"releaseIcon":"/img/misc/missing_icon_d2.png","releaseTime":0,"completionUnlockHash":0,)"
         R"("activityLightLevel":)" +
         std::to_string(w.Between(0, 2000)) + R"(,"destinationHash":)" + std::to_string(w.Hash()) +
         R"(,"placeHash":)" + std::to_string(w.Hash()) + R"(,"activityTypeHash":)" +
         std::to_string(w.Hash()) +
         R"(,"tier":0,"pgcrImage":"/img/destiny_content/pgcr/europa-strike-blackbird.jpg",)"
         R"("rewards":[{"rewardItems":[{"itemHash":)" +
         std::to_string(w.Hash()) + R"(,"quantity":0,"hasConditionalVisibility":false}]}],"modifiers":)" +
         modifiers +
         R"(,"isPlaylist":false,"challenges":[],"optionalUnlockStrings":[{"displayString":"Fireteam: 1-3 Players"},)"
         R"({"displayString":"Cooperative"},{"displayString":"PlayStation\u00aePlus Required"}],)"
         R"("inheritFromFreeRoam":false,"traitHashes":)" +
         w.HashList(w.Between(0, 14)) + R"(,"suppressOtherRewards":false,"playlistItems":)" + playlist +
         R"(,"matchmaking":{"isMatchmade":false,"minParty":1,"maxParty":6,"maxPlayers":9,"requiresGuardianOath":false},)"
         R"("directActivityModeHash":4110605575,"directActivityModeType":3,"activityModeHashes":)" +
         w.HashList(3) +
         R"(,"activityModeTypes":[3,18,7],"isPvP":false,"insertionPoints":[],"activityLocationMappings":[],)"
         R"("curatorBlockDefinition":{"quickplaySortPriority":0,"quickplaySortToFront":false},)"
         R"("durationEstimate":{"durationPipsFilledCount":3,"durationPipsTotalCount":6,"durationEstimateText":" 10-15 Minutes"},)"
         R"("hash":)" +
         std::to_string(hash) + R"(,"index":)" + std::to_string(index) +
         R"(,"redacted":false,"blacklisted":false})";
}

// The hash is both the entry's key and its "hash" member, so it is drawn before the entry is
// written. The table has a Writer of its own, so its content does not depend on which other bodies
// were built first.
std::string ActivityTable(int entries) {
  Writer w(7);
  std::string table = "{";
  for (int i = 0; i < entries; ++i) {
    const std::uint32_t hash = w.Hash();
    table += (i > 0 ? "," : "") + std::string("\"") + std::to_string(hash) +
             "\":" + ActivityDefinition(w, hash, i);
  }
  return table + "}";
}

// One activity with the 19 stats Bungie returns for every game: the page's ids but "standing",
// which only games with teams have.
std::string Activity(Writer& w, int i) {
  std::array<char, 32> period{};
  // Each activity is an hour older than the one before, so the page runs from newest to oldest.
  // Activity 0 gets 2020-06-28T23:00:47Z; activity 25 gets day 28 - 1, hour 23 - 1 and minute 25,
  // so 2020-06-27T22:25:47Z. The days run from 28 down to 2 and start again after 648 activities.
  std::snprintf(period.data(), period.size(), "2020-06-%02dT%02d:%02d:47Z", 28 - ((i / 24) % 27),
                23 - (i % 24), i % 60);
  std::string values;
  for (const std::string_view stat : models::kPageStatIds) {
    if (stat == "standing") continue;
    // One draw gives both forms of a stat: 1500 becomes the number 1500.0, which has to be read as
    // a floating-point value, and the text "1500".
    const int value = w.Between(0, 3000);
    values += (values.empty() ? "" : ",") + std::string("\"") + std::string(stat) + R"(":{"statId":")" +
              std::string(stat) + R"(","basic":{"value":)" + std::to_string(value) + ".0" +
              R"(,"displayValue":")" + std::to_string(value) + R"("}})";
  }
  // The instance id counts up from a base beyond 32 bits and is written as text, so every activity
  // of a page has a different one.
  return R"({"period":")" + std::string(period.data()) + R"(","activityDetails":{"referenceId":)" +
         std::to_string(w.Hash()) + R"(,"directorActivityHash":)" + std::to_string(w.Hash()) +
         R"(,"instanceId":")" + std::to_string(6534425938LL + i) +
         R"(","mode":6,"modes":[7,6],)"
         R"("isPrivate":false,"membershipType":3},"values":{)" +
         values + "}}";
}

// The activities are joined first and then put in the reply envelope, because the benchmark
// decodes the page as a whole DestinyResponse.
std::string HistoryPage(int activities) {
  Writer w(11);
  std::string list;
  for (int i = 0; i < activities; ++i) list += (i > 0 ? "," : "") + Activity(w, i);
  return replies::Envelope(R"({"activities":[)" + list + "]}");
}

// A profile's characters component as the web API writes it for three characters.
std::string ProfileBody() {
  Writer w(5);
  std::vector<replies::Character> characters;
  for (int i = 0; i < 3; ++i) {
    // These ids lie far above 2^53, where a double no longer holds every integer, and they are
    // passed on as text.
    const std::string id = std::to_string(2305843009266849896LL + i);
    std::string stats;
    for (int s = 0; s < 8; ++s)
      stats += (s > 0 ? "," : "") + std::string("\"") + std::to_string(w.Hash()) +
               "\":" + std::to_string(w.Between(0, 300));
    // The extra members start with a comma because they continue an object that already has
    // members. They add nested objects, numbers and quoted numbers that a decoder has to get past
    // or read.
    characters.push_back(
        {.id = id,
         .classType = i,
         .extraMembers =
             R"(,"membershipId":"4611686018433851972","membershipType":2,"dateLastPlayed":"2020-06-28T03:07:47Z",)"
             R"("minutesPlayedThisSession":"94","minutesPlayedTotal":"3267","light":1810,"stats":{)" +
             stats +
             R"(},"raceHash":2803282938,"genderHash":3111576190,"classHash":2271682572,)"
             R"("raceType":1,"genderType":0,"emblemPath":"/common/destiny2_content/icons/a.jpg",)"
             R"("emblemBackgroundPath":"/common/destiny2_content/icons/b.jpg","emblemHash":1409726931,)"
             R"("emblemColor":{"red":117,"green":8,"blue":6,"alpha":255},"levelProgression":)"
             R"({"progressionHash":1716568313,"dailyProgress":0,"dailyLimit":0,"weeklyProgress":0,)"
             R"("weeklyLimit":0,"currentProgress":0,"level":50,"levelCap":50,"stepIndex":50,)"
             R"("progressToNextLevel":0,"nextLevelAt":0},"baseCharacterLevel":50,)"
             R"("percentToNextLevel":0.0,"titleRecordHash":)" +
             std::to_string(w.Hash())});
  }
  return replies::Profile(characters);
}

// The activity-mode table: about a hundred entries shaped like the real ones.
std::string ModeTableBody() {
  Writer w(3);
  std::vector<replies::ModeRow> rows;
  for (int i = 0; i < 100; ++i) {
    // The mode type and the index both follow i, so no two rows share them, while hashes and names
    // are drawn. Both extra texts begin with a comma because they continue objects already begun.
    rows.push_back(
        {.hash = w.Hash(),
         .modeType = i,
         .name = w.Name(),
         .extraDisplayProperties = R"(,"description":")" + w.Text(w.Between(20, 120)) +
                                   R"(","icon":"/common/destiny2_content/icons/c.png","hasIcon":true)",
         .extraMembers = R"(,"pgcrImage":"/img/theme/destiny/bgs/stats/banner_crucible_1.jpg",)"
                         R"("activityModeCategory":2,"isTeamBased":true,"isAggregateMode":false,)"
                         R"("parentHashes":)" +
                         w.HashList(2) + R"(,"friendlyName":"mode)" + std::to_string(i) +
                         R"(","activityModeMappings":{"1":2,"3":4},"display":true,"order":)" +
                         std::to_string(i) + R"(,"index":)" + std::to_string(i) +
                         R"(,"redacted":false,"blacklisted":false)"});
  }
  return replies::ModeTable(rows);
}

// Built on the first call and kept for the whole run, so every benchmark of this page reads the
// same bytes. main asks for its size before any timing starts, which keeps the building out of the
// figures.
std::string& HistoryBody() {
  static std::string body = HistoryPage(250);
  return body;
}

// FillActivityTable checks for this same number of entries, so the two must change together.
std::string& TableBody() {
  static std::string body = ActivityTable(4500);
  return body;
}

std::string& Profile() {
  static std::string body = ProfileBody();
  return body;
}

std::string& ModeTable() {
  static std::string body = ModeTableBody();
  return body;
}

void DecodeHistoryPage(benchmark::State& state) {
  std::string& body = HistoryBody();
  for (auto _ : state) {
    // The padding is done inside the loop and counts towards the decode, whereas BareParse pads
    // once before its loop. The page is also destroyed within each iteration, so freeing it is
    // part of the time.
    auto page = models::Decode<History>(models::PadForParsing(body));
    // The count guards against a fast but incomplete decode being reported as a good figure. It
    // must match the number in HistoryBody.
    if (!page || page->Response.Activities.size() != 250) state.SkipWithError("the page does not decode");
    benchmark::DoNotOptimize(page);
  }
  // Throughput is counted in bytes of JSON, the same measure BareParse uses, so the two speeds can
  // be divided.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The held form's own cost: a copy of the decoded page, every list, map and text allocated again.
// No decoder that fills this form can take less time than this.
void CopyDecodedHistoryPage(benchmark::State& state) {
  const auto page = models::Decode<History>(models::PadForParsing(HistoryBody()));
  // An error reported before the loop makes it run no iterations, so the missing page is never
  // read.
  if (!page) state.SkipWithError("the page does not decode");
  for (auto _ : state) {
    // The copy is freed at the end of each iteration, so the figure covers releasing the memory as
    // well as allocating it.
    auto copy = page->Response;
    benchmark::DoNotOptimize(copy);
  }
  // Counts the JSON the page came from, not the size of the copy, which puts this speed on the
  // same scale as the decode and the bare parse.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * HistoryBody().size()));
}

void DecodeProfile(benchmark::State& state) {
  std::string& body = Profile();
  for (auto _ : state) {
    auto profile =
        models::Decode<models::DestinyResponse<models::DestinyProfileResponse>>(models::PadForParsing(body));
    // ProfileBody writes three characters; a decode that loses one is reported as an error.
    if (!profile || profile->Response.Characters.Data->size() != 3)
      state.SkipWithError("the profile does not decode");
    benchmark::DoNotOptimize(profile);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void FillModeTable(benchmark::State& state) {
  std::string& body = ModeTable();
  for (auto _ : state) {
    auto decoded = bungieApi::DecodeActivityModeTable(models::PadForParsing(body));
    // The status and the table come back side by side, so both are checked: the status for failure
    // and the size for lost rows.
    if (!decoded.status || decoded.table.size() != 100) state.SkipWithError("the table does not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void FillActivityTable(benchmark::State& state) {
  std::string& body = TableBody();
  for (auto _ : state) {
    // Measures the whole way from text to filled table, padding included, on the largest of the
    // bodies.
    auto decoded = bungieApi::DecodeActivityTable(models::PadForParsing(body));
    if (!decoded.status || decoded.table.size() != 4500) state.SkipWithError("the table does not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// simdjson's DOM parse alone. Every decode parses with a parser of its own, so the fair
// comparison makes a parser per document too; the figure with one parser kept across documents
// (its buffers already allocated and touched) is printed beside it.
void BareParse(benchmark::State& state, std::string& body, bool reuseParser) {
  simdjson::dom::parser kept;
  // Padded once, outside the timed loop, and kept alive for all the parses that read it.
  const models::PaddedJson padded = models::PadForParsing(body);
  for (auto _ : state) {
    // Made in each iteration even when the kept parser is used. A parser allocates its buffers
    // when it first parses, so an idle one adds very little.
    simdjson::dom::parser fresh;
    simdjson::dom::parser& parser = reuseParser ? kept : fresh;
    // The element points into the parser's own storage, so it is valid only while that parser
    // lives and until its next parse.
    simdjson::dom::element root;
    // The false tells simdjson not to copy the text into a padded buffer of its own, which is
    // allowed only because the text already has its padding.
    if (parser.parse(padded.text().data(), padded.text().size(), false).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("not JSON");
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// These function names are also lookup keys: main finds the second figure by adding "ReusedParser"
// to the name of the first, so a renamed function would show up there as a speed of 0.
void BareParseHistoryPage(benchmark::State& state) { BareParse(state, HistoryBody(), false); }
void BareParseActivityTable(benchmark::State& state) { BareParse(state, TableBody(), false); }
void BareParseProfile(benchmark::State& state) { BareParse(state, Profile(), false); }
void BareParseModeTable(benchmark::State& state) { BareParse(state, ModeTable(), false); }
void BareParseHistoryPageReusedParser(benchmark::State& state) { BareParse(state, HistoryBody(), true); }
void BareParseProfileReusedParser(benchmark::State& state) { BareParse(state, Profile(), true); }
void BareParseModeTableReusedParser(benchmark::State& state) { BareParse(state, ModeTable(), true); }
void BareParseActivityTableReusedParser(benchmark::State& state) { BareParse(state, TableBody(), true); }

// Cases run and print in this order, which keeps each decode beside its bare parses. The two large
// bodies are shown in milliseconds and the small ones in microseconds.
BENCHMARK(DecodeHistoryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParseHistoryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParseHistoryPageReusedParser)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyDecodedHistoryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeProfile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareParseProfile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareParseProfileReusedParser)->Unit(benchmark::kMicrosecond);
BENCHMARK(FillModeTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareParseModeTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareParseModeTableReusedParser)->Unit(benchmark::kMicrosecond);
BENCHMARK(FillActivityTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParseActivityTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParseActivityTableReusedParser)->Unit(benchmark::kMillisecond);

// Remembers each case's throughput so that the ratios can be printed after the table.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // Asks for aligned counter columns and leaves colour off.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With --benchmark_repetitions, the median stands for the case.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto found = run.counters.find("bytes_per_second");
      // A later run of the same function replaces the earlier value, so the median, which arrives
      // after the single repetitions, is what remains. A run without this counter leaves no entry.
      if (found != run.counters.end()) bytesPerSecond[run.run_name.function_name] = found->second.value;
    }
    // The base class prints the table, so without this call the results would be recorded but not
    // shown.
    ConsoleReporter::ReportRuns(runs);
  }
  // Keyed by the benchmark function's name, in bytes per second.
  std::map<std::string, double> bytesPerSecond;
};

// The first two numbers in statm are the total and the resident size, both in pages, hence the
// multiplication. If the file cannot be read, the result is 0.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void ReportCacheMemory() {
  // The body is built before the first reading, so its megabytes count in both readings and not as
  // growth.
  std::string& body = TableBody();
  // Hands free heap memory back to the system, so that what building the bodies left behind does
  // not blur the first reading.
  malloc_trim(0);
  const std::size_t before = ResidentBytes();
  const auto decoded = bungieApi::DecodeActivityTable(models::PadForParsing(body));
  // Trimmed again so that memory the decode needed only for a while is not counted. The decoded
  // table is still alive here and is what the second reading should show.
  malloc_trim(0);
  const std::size_t after = ResidentBytes();
  const auto& table = decoded.table;
  std::printf(
      "activity table: %zu bytes, %zu entries; cache holds %zu bytes for %zu bytes of names (%.2fx)\n",
      body.size(), table.size(), table.MemoryBytes(), table.NameBytes(),
      static_cast<double>(table.MemoryBytes()) / static_cast<double>(table.NameBytes()));
  // The change is printed with its sign because the resident size can also shrink.
  std::printf("resident size: %.1f MiB before the fill, %.1f MiB after (%+.1f KiB)\n",
              static_cast<double>(before) / 1048576.0, static_cast<double>(after) / 1048576.0,
              (static_cast<double>(after) - static_cast<double>(before)) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left is a mistake and ends
  // the run before the costly bodies are built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The On-Demand reading is compiled into the decoder's own code for the kernel the build's
  // target allows; only the structural scan (stage 1) runs on the kernel chosen at run time.
  std::printf("On-Demand kernel compiled in: %s; kernel chosen at run time: %s\n",
              SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION),
              simdjson::get_active_implementation()->name().c_str());
  std::printf(
      "history page: %zu bytes, 250 activities of 19 stats; profile: %zu bytes; mode table: %zu bytes\n",
      HistoryBody().size(), Profile().size(), ModeTable().size());
  // Runs before the benchmarks, whose many allocations would otherwise disturb the resident sizes.
  ReportCacheMemory();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must be called after the benchmarks have run. A case left out by a filter has no entry and
  // reads as 0, and the checks before each division then print a ratio of 0. A decode at 500 MB/s
  // beside a bare parse at 1000 MB/s gives 0.50, so a higher ratio means less work on top of the
  // parsing.
  const auto ratio = [&](const std::string& decode, const std::string& bare) {
    const double decodeSpeed = reporter.bytesPerSecond[decode];
    const double bareSpeed = reporter.bytesPerSecond[bare];
    const double reusedSpeed = reporter.bytesPerSecond[bare + "ReusedParser"];
    std::printf(
        "%-18s %7.1f MB/s | bare parse %7.1f MB/s, ratio %.2f | with a reused parser %7.1f MB/s, ratio "
        "%.2f\n",
        decode.c_str(), decodeSpeed / 1e6, bareSpeed / 1e6, bareSpeed > 0 ? decodeSpeed / bareSpeed : 0.0,
        reusedSpeed / 1e6, reusedSpeed > 0 ? decodeSpeed / reusedSpeed : 0.0);
  };
  ratio("DecodeHistoryPage", "BareParseHistoryPage");
  // The copy has no parse of its own and is set against that of the page it was decoded from, so
  // its ratio can be read beside the one above.
  ratio("CopyDecodedHistoryPage", "BareParseHistoryPage");
  ratio("DecodeProfile", "BareParseProfile");
  ratio("FillModeTable", "BareParseModeTable");
  ratio("FillActivityTable", "BareParseActivityTable");
  benchmark::Shutdown();
  return 0;
}
