// An activity-history page from the input: the page and the range walk over it agree, the walk
// keeps the page's activities inside the range in the page's order, instants are well
// formed, and what the JSON writer makes of the page reads back and writes again the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fake_api.h"
#include "fuzz/fast_path.h"
#include "fuzz/json_oracle.h"
#include "models/json.h"
#include "models/write_json.h"
#include "pkg/bungieApi/exchange.h"
#include "pkg/query/history.h"

namespace {
constexpr std::string_view kEmptyPage =
    R"({"Response":{"activities":[]},"ErrorStatus":"Success","Message":"Ok"})";

backend::Milliseconds At(std::int64_t unixSeconds) {
  return backend::Milliseconds(std::chrono::seconds(unixSeconds));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // Page 0 is the input; every later page is empty, so the walk ends.
  const auto& client = fuzz::FakeClient(
      [&body](std::string_view url) { return url.ends_with("page=0") ? body : std::string(kEmptyPage); });
  // The page as the client's envelope check reads it; the walk below asks for it through the
  // whole exchange, which need not be run twice for the same reply.
  auto judged = bungieApi::JudgeEnvelope<models::DestinyActivityHistoryResults>(
                    {.status = 200, .body = body, .redirectTo = {}}, bungieApi::AbsentStatus::Succeeds)
                    .result;
  const auto page = judged ? std::optional(std::move(judged->Response.Activities)) : std::nullopt;
  fuzz::RequireFastPathAgrees<models::DestinyResponse<models::DestinyActivityHistoryResults>>(body);
  const fuzz::JsonOracle oracle(body);
  if (oracle.Malformed() || oracle.RootIsNoRecord()) fuzz::Require(!page, "only an object or null decodes");

  const backend::TimeRange range{.from = At(1577836800), .to = At(1609459200)};  // the year 2020
  query::WalkCounts counts;
  const auto walk = query::WalkHistory(client,
                                       {.membershipType = 3,
                                        .membershipId = "4611686018467284386",
                                        .characterId = "2305843009301405848",
                                        .activityMode = 0},
                                       range, {}, nullptr, counts);
  fuzz::Require(walk.has_value() == page.has_value(), "the walk fails exactly when its first page does");
  if (!page) return 0;

  const models::Instant from{.seconds = 1577836800, .nanos = 0};
  const models::Instant to{.seconds = 1609459200, .nanos = 0};
  // Newest first: the walk stops at the first activity before the range and skips those after it.
  std::vector<models::Instant> expected;
  for (const auto& activity : *page) {
    if (activity.Period < from) break;
    if (activity.Period <= to) expected.push_back(activity.Period);
  }
  fuzz::Require(walk->size() == expected.size(), "the walk keeps the page's activities inside the range");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    fuzz::Require((*walk)[i].period == expected[i], "in the page's order");
  }
  for (const auto& activity : *page) {
    fuzz::Require(activity.Period.nanos >= 0 && activity.Period.nanos <= 999999999,
                  "nanoseconds within a second");
  }

  const auto written = models::WriteJson(models::DestinyActivityHistoryResults{.Activities = *page});
  if (!written) return 0;  // instants beyond year 9999 or before year 0 in UTC have no RFC 3339 form
  const auto reread = models::Decode<models::DestinyActivityHistoryResults>(*written);
  fuzz::Require(reread.has_value(), "the writer's output decodes");
  const auto rewritten = models::WriteJson(*reread);
  fuzz::Require(rewritten.has_value() && *rewritten == *written, "and writes again the same");
  return 0;
}
