/*
 * Turns one profile's query into a table of past activities. The JSON body is decoded and checked
 * first; then one task per character walks that character's history, beside tasks that fetch the
 * definition names and, where needed, the character descriptions. The tasks share result slots and
 * cancel sources, and the slots are read only after the tasks have run. The walked activities are
 * merged newest first into rows that point into the gathered runs, and a fixed column list
 * followed by the asked stats fills the frame from those rows.
 */
#include "pkg/query/query.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "backend/columns.h"
#include "models/json.h"
#include "pkg/query/stat_columns.h"

namespace query {
namespace {

// Adds whole seconds to an instant in nanoseconds, wrapping like two's complement.
backend::Time AddSeconds(backend::Time time, std::int64_t seconds) {
  // Unsigned arithmetic, because signed overflow would be undefined. A negative count still
  // subtracts: -1 becomes 2^64 - 1, whose product with 1'000'000'000 wraps to 2^64 -
  // 1'000'000'000, so 5'000'000'000 ns comes out as 4'000'000'000 ns.
  const auto nanos = static_cast<std::uint64_t>(time.time_since_epoch().count()) +
                     static_cast<std::uint64_t>(seconds) * 1'000'000'000ULL;
  return backend::Time(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

// Counts the exchanges of one query, whatever they are for.
class CountingTransport final : public bungieApi::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<const bungieApi::Transport> inner) : inner_(std::move(inner)) {}
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    // Counted before the exchange is forwarded, so one that fails counts too.
    ++count_;
    return inner_->Exchange(request);
  }
  std::size_t Count() const { return count_.load(); }

 private:
  std::shared_ptr<const bungieApi::Transport> inner_;
  // Mutable because Exchange is const, atomic because the walks of one query may send from several
  // threads at once.
  mutable std::atomic<std::size_t> count_{0};
};

// The name, or the number it was looked up by in decimal: mode 5 without a definition shows as
// "5".
std::string NameOr(std::optional<std::string> name, std::int64_t lookedUp) {
  return name ? std::move(*name) : std::to_string(lookedUp);
}

// The text is empty when the character is not in the list, which is also the outcome for a query
// that asked for no descriptions.
std::string DescriptionOf(const bungieApi::CharacterDescriptions& descriptions,
                          const std::string& characterId) {
  const auto found =
      std::ranges::find(descriptions, characterId, &bungieApi::CharacterDescription::CharacterId);
  return found == descriptions.end() ? std::string() : found->Description;
}

// What a row's cells are read from.
struct Row {
  // The row borrows everything but the start time, so it is built for one Append and must not be
  // kept beyond the activity, text and names it refers to.
  const HeldActivity& activity;
  const std::string& character;
  backend::Time start;
  DefinitionNames& names;
};

template <backend::FieldValue T>
using ResponseColumn = backend::ColumnOf<Row, T>;

// The columns in frame order. Cells are filled in this order too, which makes the definition
// lookups run mode, activity, director activity for each row.
constexpr backend::FrameColumns kResponseColumns{
    "response",
    ResponseColumn<backend::Time>{
        .name = "Time", .cell = [](const Row& row) { return row.start; }, .config = {.unit = kTimeUnit}},
    ResponseColumn<backend::Time>{
        .name = "End time",
        .cell = [](const Row& row) { return AddSeconds(row.start, row.activity.DurationSeconds()); },
        .config = {.unit = kTimeUnit}},
    ResponseColumn<std::int64_t>{.name = "Activity duration",
                                 .cell = [](const Row& row) { return row.activity.DurationSeconds(); },
                                 .config = {.unit = kDurationUnit}},
    ResponseColumn<std::string>{"Time played", [](const Row& row) { return row.activity.timePlayed.str(); }},
    ResponseColumn<std::int64_t>{"PGCR ID", [](const Row& row) { return row.activity.instanceId; }},
    ResponseColumn<std::string>{"Activity mode",
                                [](const Row& row) {
                                  const std::int64_t mode = row.activity.mode;
                                  return NameOr(row.names.ModeName(mode), mode);
                                }},
    ResponseColumn<std::string>{"Activity",
                                [](const Row& row) {
                                  const std::int64_t hash = row.activity.referenceId;
                                  return NameOr(row.names.ActivityName(hash), hash);
                                }},
    ResponseColumn<std::string>{"Director activity",
                                [](const Row& row) {
                                  // Looked up among the same activity definitions as the
                                  // "Activity" column, only by another hash.
                                  const std::int64_t hash = row.activity.directorActivityHash;
                                  return NameOr(row.names.ActivityName(hash), hash);
                                }},
    ResponseColumn<std::string>{"Completed", [](const Row& row) { return row.activity.completed.str(); }},
    ResponseColumn<std::string>{"Standing", [](const Row& row) { return row.activity.standing.str(); },
                                backend::Shown::WhenSomeCellIsSet},
    ResponseColumn<std::string>{"Character", [](const Row& row) { return row.character; },
                                backend::Shown::WhenAsked},
};

}  // namespace

backend::Result<QueryModel> DecodeQueryModel(std::string_view json) {
  return models::Decode<QueryModel>(json);
}

// An empty list of characters passes: GatherActivities then has no task to run and gives no rows.
// A body of JSON null does not pass, since it decodes to membership type 0.
bool IsValidQueryModel(const QueryModel& model) {
  return model.Profile.MembershipType != 0 && !model.Profile.MembershipId.empty();
}

backend::Result<QueryModel> DecodeActivitiesQuery(std::string_view json) {
  auto model = DecodeQueryModel(json);
  if (!model) return backend::Fail("json unmarshal: " + model.error().message, backend::Cause::Input);
  if (!IsValidQueryModel(*model)) return backend::Fail("Query is invalid", backend::Cause::Input);
  // Only the check matters here. The columns are dropped, and QueryActivityHistory works them out
  // again from the same ids.
  if (auto stats = StatColumnsOf(model->Stats); !stats) return std::unexpected(std::move(stats.error()));
  return model;
}

backend::Frame BuildResponseFrameOfRows(std::span<const ActivityRow> rows, bool characterColumn,
                                        DefinitionNames& names,
                                        std::span<const statistics::StatColumn> stats) {
  // Static so that the conditional below has an lvalue on both sides and yields a reference; a
  // temporary there would make it copy a string for every row.
  static const std::string kNoCharacter;
  // The answer ignores the column's name because "Character" is the only column marked WhenAsked.
  auto fill = kResponseColumns.Start([characterColumn](std::string_view) { return characterColumn; });
  fill.Reserve(rows.size());
  for (const ActivityRow& activityRow : rows) {
    fill.Append({.activity = *activityRow.activity,
                 .character = activityRow.character != nullptr ? *activityRow.character : kNoCharacter,
                 .start = activityRow.activity->period.ToTime(),
                 .names = names});
  }
  backend::Frame frame = std::move(fill).Finish();
  for (const statistics::StatColumn& stat : stats) {
    backend::Column<std::optional<double>> column(stat.name);
    column.Config() = stat.config;
    column.Values().reserve(rows.size());
    // A stat without an index still gets its field, filled with nulls. QueryRosterActivities
    // relies on this: it finds the place for its own columns by counting the asked stats back from
    // the end of the fields.
    const std::optional<std::size_t> index = FindStatIndex(stat.id);  // none: no page had it
    for (const ActivityRow& row : rows) column.Append(index ? row.activity->Stat(*index) : std::nullopt);
    frame.fields.push_back(std::move(column).Take());
  }
  return frame;
}

// Runs the requests as tasks, reports the first failure in a fixed order (descriptions, then walks
// in the model's order), and otherwise merges the runs and waits for the names.
backend::Result<GatheredActivities> GatherActivities(const bungieApi::BungieAPI& apiClient,
                                                     const QueryModel& model, const backend::DataQuery& query,
                                                     const QueryOptions& options, bool describeAlways) {
  // Everything below must go through `client`, not `apiClient`, or its requests would be missing
  // from the reported count.
  const auto counter = std::make_shared<CountingTransport>(apiClient.HttpTransport());
  const bungieApi::BungieAPI client = apiClient.WithTransport(counter);
  const std::size_t characters = model.Characters.size();
  const bool described = characters > 1 || (describeAlways && characters > 0);

  // Each walk ends early once its result can no longer be the one reported, and the names' fill
  // once the query has failed and names no row.
  std::vector<std::unique_ptr<backend::CancelSource>> walkLives;
  for (std::size_t i = 0; i < characters; ++i) {
    walkLives.push_back(
        std::make_unique<backend::CancelSource>(backend::CancelSource::Child(options.context)));
  }
  const backend::CancelSource prefetchLife = backend::CancelSource::Child(options.context);
  // Cancels the walks from `first` on. If walk 1 of 4 fails, walks 2 and 3 end, but walk 0 goes
  // on: should it fail as well, its failure is the one to report.
  const auto endWalksFrom = [&](std::size_t first) {
    prefetchLife.Cancel();
    for (std::size_t i = first; i < characters; ++i) walkLives[i]->Cancel();
  };

  std::optional<backend::Result<bungieApi::CharacterDescriptions>> descriptions;
  // Sized before any task starts, so each task writes its own element without a lock. An empty
  // slot means the walk was not run.
  std::vector<std::optional<backend::Result<HeldSlice>>> walks(characters);
  std::vector<WalkCounts> counts(characters);
  std::vector<std::function<void()>> tasks;
  // The names' fills start with the walks. A query of no character has no row to name and makes
  // no request.
  if (characters > 0) tasks.emplace_back([&] { client.PrefetchDefinitions(prefetchLife.context()); });
  if (described) {
    tasks.emplace_back([&] {
      // Uses the call's own context rather than a walk's: a failure here is reported ahead of any
      // walk's, so no failing walk may cut it short.
      descriptions = client.CharacterDescriptionsFor(options.context, model.Profile.MembershipType,
                                                     model.Profile.MembershipId, model.Characters);
      if (!*descriptions) endWalksFrom(0);
    });
  }
  for (std::size_t i = 0; i < characters; ++i) {
    tasks.emplace_back([&, i] {
      const HistoryKey key{.membershipType = model.Profile.MembershipType,
                           .membershipId = model.Profile.MembershipId,
                           .characterId = model.Characters[i],
                           .activityMode = model.ActivityMode};
      walks[i] = WalkHistory(client, key, query.timeRange,
                             {.context = walkLives[i]->context(),
                              .rowLimit = options.rowLimit,
                              .pagesInFlight = options.pagesInFlight},
                             options.history, counts[i], options.flights);
      if (!*walks[i]) endWalksFrom(i + 1);
    });
  }
  if (options.pool != nullptr) {
    options.pool->RunAll(tasks);
  } else {
    // One after another, as far as the first failure.
    for (const auto& task : tasks) {
      task();
      if ((descriptions && !*descriptions) ||
          std::ranges::any_of(walks, [](const auto& walk) { return walk && !*walk; })) {
        break;
      }
    }
  }

  if (descriptions && !*descriptions) return backend::Wrap("unable to get characters", descriptions->error());
  // Scanning in order keeps a cancelled walk from hiding the real cause, because the walk that
  // cancelled it has a lower index and is met first.
  for (const auto& walk : walks) {
    if (walk && !*walk) return backend::Wrap("unable to get activity history", walk->error());
  }
  static const bungieApi::CharacterDescriptions kNone;
  // From here on every slot holds a value: the loop above leaves slots empty only after a failure,
  // and that has already returned.
  const auto& knownCharacters = described ? **descriptions : kNone;

  GatheredActivities gathered;
  // A single character described through describeAlways is not described apart, so this stays
  // false for it.
  gathered.describedApart = characters > 1 && knownCharacters.size() > 1;
  gathered.runs.reserve(characters);
  // Sized once, because the rows keep pointers to these strings and to the activities in `runs`.
  // Neither vector may grow or be copied after the rows are built; moving the whole result keeps
  // the pointers valid.
  gathered.characters.resize(characters);
  std::size_t total = 0;
  for (std::size_t i = 0; i < characters; ++i) {
    gathered.characters[i] = DescriptionOf(knownCharacters, model.Characters[i]);
    gathered.runs.push_back(std::move(**walks[i]));
    total += gathered.runs.back().size();
  }
  // Each walk is bounded on its own, so the sum needs its own check: with a limit of 1'000'000,
  // two walks of 600'000 each pass, but their total of 1'200'000 fails.
  if (total > options.rowLimit) {
    return backend::Wrap("unable to get activity history", RowLimitFailure(options.rowLimit).error());
  }
  gathered.rows.reserve(total);
  for (std::size_t i = 0; i < characters; ++i) {
    for (const HeldActivity& activity : gathered.runs[i]) {
      gathered.rows.push_back({.activity = &activity, .character = &gathered.characters[i]});
    }
  }
  // The sort is not stable, so activities with equal periods may come in either order.
  std::ranges::sort(gathered.rows, std::ranges::greater{},
                    [](const ActivityRow& row) { return row.activity->period; });

  gathered.names = std::make_unique<CachedDefinitionNames>(
      gathered.rows.empty() ? bungieApi::DefinitionTables{} : client.AwaitDefinitions(options.context));
  // A call that ended during the wait for the definitions fails here instead of returning rows
  // whose names may be lacking.
  if (auto live = options.context.Err(); !live) return std::unexpected(live.error());
  std::size_t pages = 0;
  std::size_t fromCache = 0;
  for (const WalkCounts& walked : counts) {
    pages += walked.pages;
    fromCache += walked.fromCache;
  }
  // The request count is read last, after the walks and the wait for definitions, so that their
  // exchanges are in it.
  gathered.stats = {
      {.displayName = std::string(kUpstreamRequestsStat), .value = static_cast<double>(counter->Count())},
      {.displayName = std::string(kPagesReadStat), .value = static_cast<double>(pages)},
      {.displayName = std::string(kFromCacheStat), .value = static_cast<double>(fromCache)},
  };
  return gathered;
}

backend::Result<backend::Frame> QueryActivityHistory(const bungieApi::BungieAPI& client,
                                                     const QueryModel& model, const backend::DataQuery& query,
                                                     const QueryOptions& options) {
  // Resolved before gathering, so that an unusable stat fails the query before any request is
  // made.
  auto stats = StatColumnsOf(model.Stats);
  if (!stats) return std::unexpected(std::move(stats.error()));
  auto gathered = GatherActivities(client, model, query, options, /*describeAlways=*/false);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  // The rows point into `gathered`, which therefore has to stay alive until the frame is built.
  backend::Frame frame =
      BuildResponseFrameOfRows(gathered->rows, gathered->describedApart, *gathered->names, *stats);
  frame.meta.stats = std::move(gathered->stats);
  return frame;
}

}  // namespace query
