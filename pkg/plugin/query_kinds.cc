#include "pkg/plugin/query_kinds.h"

#include <array>
#include <utility>

#include "backend/worker_pool.h"
#include "pkg/plugin/datasource.h"
#include "pkg/query/query.h"
#include "pkg/query/roster.h"
#include "pkg/query/statistics_query.h"

namespace plugin {
namespace {

using backend::Cause;

// A kind's run: decode and validate with `Decode`, then answer with `Handle`.
template <auto Decode, auto Handle>
QueryFrames RunKind(const Datasource& datasource, const backend::DataQuery& query,
                    const backend::Context& context) {
  auto model = Decode(query.json);
  if (!model) return std::unexpected(std::move(model.error()));
  return Handle(datasource, *model, query, context);
}

std::unexpected<backend::Error> NoClient() { return backend::Fail("API key not configured", Cause::Input); }

// How every query of the data source runs: its cache, its shared page requests, its bounds.
query::QueryOptions OptionsOf(const Datasource& datasource, const backend::Context& context) {
  return {.context = context,
          .history = datasource.History(),
          .flights = datasource.Flights(),
          .pool = &backend::WorkerPool::Shared(),
          .rowLimit = datasource.RowLimit(),
          .pagesInFlight = datasource.PagesInFlight(),
          .rosterWalks = datasource.RosterWalks()};
}

// A kind answered by one frame from the activity history of a profile's characters: `Query` is
// QueryActivityHistory ("response") or QueryStatistics ("statistics").
template <auto Query>
QueryFrames HistoryHandler(const Datasource& datasource, const query::QueryModel& model,
                           const backend::DataQuery& query, const backend::Context& context) {
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();
  auto frame = Query(*client, model, query, OptionsOf(datasource, context));
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::vector<backend::Frame> frames;
  frames.push_back(std::move(*frame));
  return frames;
}
constexpr auto ActivitiesHandler = &HistoryHandler<&query::QueryActivityHistory>;
constexpr auto StatisticsHandler = &HistoryHandler<&query::QueryStatistics>;

// One profile's activities or statistics, or a roster's: `Single` answers the one, `Roster` the
// other.
template <auto Single, auto Roster>
QueryFrames ProfileOrRosterHandler(const Datasource& datasource, const query::ActivitiesQuery& model,
                                   const backend::DataQuery& query, const backend::Context& context) {
  if (const auto* single = std::get_if<query::QueryModel>(&model)) {
    return Single(datasource, *single, query, context);
  }
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();
  auto frame = Roster(*client, std::get<query::RosterModel>(model), query, OptionsOf(datasource, context));
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::vector<backend::Frame> frames;
  frames.push_back(std::move(*frame));
  return frames;
}
constexpr auto ActivitiesOrRosterHandler =
    &ProfileOrRosterHandler<ActivitiesHandler, &query::QueryRosterActivities>;
constexpr auto StatisticsOrRosterHandler =
    &ProfileOrRosterHandler<StatisticsHandler, &query::QueryRosterStatistics>;

// Who played with whom: the node graph's "nodes" and "edges".
QueryFrames FireteamsHandler(const Datasource& datasource, const query::RosterModel& model,
                             const backend::DataQuery& query, const backend::Context& context) {
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();
  return query::QueryFireteams(*client, model, query, OptionsOf(datasource, context));
}

// Every kind of query, by "queryType". A query without one is an activities query, as every
// query was before kinds had names.
constexpr std::array kQueryKinds{
    QueryKind{"", &RunKind<&query::DecodeActivitiesOrRosterQuery, ActivitiesOrRosterHandler>},
    QueryKind{"activities", &RunKind<&query::DecodeActivitiesOrRosterQuery, ActivitiesOrRosterHandler>},
    QueryKind{"statistics", &RunKind<&query::DecodeStatisticsOrRosterQuery, StatisticsOrRosterHandler>},
    QueryKind{"fireteams", &RunKind<&query::DecodeFireteamsQuery, &FireteamsHandler>},
};

// How a failure is answered, by its cause: what Bungie's API, the network or the query did is
// "downstream"; only the plugin's own faults are "plugin".
struct FailureAnswer {
  Cause cause;
  int status;
  std::string_view source;
};
constexpr std::array kFailureAnswers{
    FailureAnswer{Cause::Input, 400, kDownstreamErrorSource},
    FailureAnswer{Cause::Rejected, 400, kDownstreamErrorSource},
    FailureAnswer{Cause::Throttled, 429, kDownstreamErrorSource},
    FailureAnswer{Cause::Unavailable, 502, kDownstreamErrorSource},
    FailureAnswer{Cause::Transport, 502, kDownstreamErrorSource},
    FailureAnswer{Cause::Timeout, 504, kDownstreamErrorSource},
    FailureAnswer{Cause::Canceled, 504, kDownstreamErrorSource},
    FailureAnswer{Cause::Internal, 500, kPluginErrorSource},
};

}  // namespace

const QueryKind* FindQueryKind(std::string_view queryType) {
  for (const QueryKind& kind : kQueryKinds) {
    if (kind.queryType == queryType) return &kind;
  }
  return nullptr;
}

backend::DataResponse AnswerOfFailure(const backend::Error& error) {
  FailureAnswer answer = kFailureAnswers.back();
  for (const FailureAnswer& candidate : kFailureAnswers) {
    if (candidate.cause == error.cause) answer = candidate;
  }
  return backend::DataResponse{.frames = {},
                               .error = error.message,
                               .status = answer.status,
                               .errorSource = std::string(answer.source)};
}

backend::DataResponse AnswerQuery(const Datasource& datasource, const backend::DataQuery& query,
                                  const backend::Context& context) {
  const QueryKind* kind = FindQueryKind(query.queryType);
  if (kind == nullptr) {
    return AnswerOfFailure(
        {.message = "unknown query type \"" + query.queryType + "\"", .cause = Cause::Input});
  }
  auto frames = kind->run(datasource, query, context);
  if (!frames) return AnswerOfFailure(frames.error());
  backend::DataResponse answered;
  answered.frames = std::move(*frames);
  return answered;
}

}  // namespace plugin
