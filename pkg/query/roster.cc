#include "pkg/query/roster.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>

#include "models/json.h"
#include "pkg/query/stat_columns.h"
#include "pkg/query/statistics_query.h"

namespace query {
namespace {

using backend::Cause;

// The body keys a roster is named by; `profile` and `characters` are the activities kind's.
struct RosterJson {
  std::optional<ClanTarget> Clan;
  std::optional<std::vector<bungieApi::MembershipPair>> Players;
  std::int64_t ActivityMode = 0;
  std::vector<std::string> Stats;
  std::string GroupBy;
};
constexpr auto JsonFields(models::For<RosterJson>) {
  using T = RosterJson;
  return models::Fields(models::Member("clan", &T::Clan), models::Member("players", &T::Players),
                        models::Member("activityMode", &T::ActivityMode), models::Member("stats", &T::Stats),
                        models::Member("groupBy", &T::GroupBy));
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps at most `limit` exchanges of one query under way, and counts them.
class LimitingTransport final : public bungieApi::Transport {
 public:
  LimitingTransport(std::shared_ptr<const bungieApi::Transport> inner, std::size_t limit)
      : inner_(std::move(inner)), slots_(static_cast<std::ptrdiff_t>(limit)) {}
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    slots_.acquire();
    const int now = ++inFlight_;
    for (int seen = mostInFlight_.load(); now > seen && !mostInFlight_.compare_exchange_weak(seen, now);) {
    }
    ++count_;
    auto reply = inner_->Exchange(request);
    --inFlight_;
    slots_.release();
    return reply;
  }
  std::size_t Count() const { return count_.load(); }
  int MostInFlight() const { return mostInFlight_.load(); }

 private:
  std::shared_ptr<const bungieApi::Transport> inner_;
  mutable std::counting_semaphore<> slots_;
  mutable std::atomic<std::size_t> count_{0};
  mutable std::atomic<int> inFlight_{0};
  mutable std::atomic<int> mostInFlight_{0};
};

// One character's walked history.
struct CharacterRun {
  std::string description;
  HeldSlice activities;
};

// What was read for one member: their characters' runs, or why they are left out.
struct MemberRead {
  std::vector<CharacterRun> characters;
  std::optional<std::string> leftOut;
};

// What a roster query read: its members, in roster order, each with what was read.
struct RosterRead {
  std::vector<RosterMember> members;
  std::vector<MemberRead> reads;
  std::size_t requests = 0;
  std::size_t pages = 0;
  std::size_t fromCache = 0;
  bungieApi::DefinitionTables definitions;
};

// Why a member's read failed, in the words the notice uses.
std::string ReasonOf(const backend::Error& error) {
  if (error.message.find("DestinyPrivacyRestriction") != std::string::npos) return "history is private";
  return error.message;
}

backend::Result<std::vector<RosterMember>> MembersOf(const bungieApi::BungieAPI& client,
                                                     const backend::Context& context,
                                                     const RosterModel& model) {
  if (model.GroupId) return ReadClanMembers(client, context, *model.GroupId);
  std::vector<RosterMember> members;
  std::set<std::pair<std::int64_t, std::string>> seen;
  for (const auto& player : model.Players) {
    if (!seen.emplace(player.MembershipType, player.MembershipId).second) continue;
    members.push_back({.name = player.MembershipId,
                       .membershipType = player.MembershipType,
                       .membershipId = player.MembershipId});
  }
  return members;
}

// The most members walked before that one query walks again at once.
constexpr std::ptrdiff_t kRewalksAtOnce = kRosterRequestsInFlight;

// Whether a member may have played since a walk that began at `walkedAt`: online, or their
// status changed too late before it for its games to have been indexed by then.
bool ChangedSince(const RosterMember& member, std::int64_t walkedAt) {
  return member.online || !member.statusChanged || *member.statusChanged > walkedAt - kIndexingLagSeconds;
}

std::int64_t UnixSeconds(backend::Milliseconds time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// One character's activities in the range as a walk begun at `walkedAt` answered them, from what
// the cache holds; none when it lacks the character's history or holds too little of the range.
std::optional<HeldSlice> CharacterFromCache(HistoryCache& cache, const RosterMember& member,
                                            const RosterWalks::Character& character, std::int64_t walkedAt,
                                            std::int64_t mode, const backend::TimeRange& range) {
  const models::Instant from = models::Instant::FromTime(range.from);
  const models::Instant to = models::Instant::FromTime(range.to);
  const auto held = cache.Find({.membershipType = member.membershipType,
                                .membershipId = member.membershipId,
                                .characterId = character.id,
                                .activityMode = mode});
  if (held) {
    // Everything since the held run's oldest game is in it; older games only at its end.
    if (held->run->empty() || (!held->reachedEnd && !(held->run->back().period < from))) return std::nullopt;
    HeldRun selected;
    for (const HeldActivity& activity : *held->run) {
      if (activity.period < from) break;
      if (activity.period > to) continue;
      selected.push_back(activity);
    }
    return HeldSlice(std::move(selected));
  }
  // Nothing held: only a walk that found nothing over a range covering this one answers.
  const auto& empty = character.emptyOver;
  const bool covered = empty && UnixSeconds(range.from) >= empty->first &&
                       (UnixSeconds(range.to) <= empty->second || empty->second >= walkedAt);
  if (!covered) return std::nullopt;
  return HeldSlice();
}

// The member's characters' activities in the range as their last walk would answer them; none
// when the cache cannot answer one of them.
std::optional<std::vector<CharacterRun>> FromCache(HistoryCache& cache, const RosterMember& member,
                                                   const RosterWalks::Walked& walked, std::int64_t mode,
                                                   const backend::TimeRange& range) {
  std::vector<CharacterRun> runs;
  for (const RosterWalks::Character& character : walked.characters) {
    auto activities = CharacterFromCache(cache, member, character, walked.at, mode, range);
    if (!activities) return std::nullopt;
    runs.push_back({.description = character.description, .activities = std::move(*activities)});
  }
  return runs;
}

// Whether the profile says a character has not been played since its walk that began at
// `walkedAt`, so that the walk saw all of its games: its games end by the time it was last
// played, and a game Bungie indexes up to kIndexingLagSeconds late was indexed by then when it
// ended that long before the walk.
bool UnplayedSince(const bungieApi::MemberProfile::Character& character, std::int64_t walkedAt) {
  return character.lastPlayed && *character.lastPlayed < walkedAt - kIndexingLagSeconds;
}

// Ends a claimed walk on every path: remembered when it stood, forgotten otherwise.
class WalkClaim {
 public:
  WalkClaim(RosterWalks* walks, RosterWalks::Key key) : walks_(walks), key_(std::move(key)) {}
  WalkClaim(const WalkClaim&) = delete;
  WalkClaim& operator=(const WalkClaim&) = delete;
  ~WalkClaim() {
    if (walks_ != nullptr) walks_->Done(key_, std::move(walked_));
  }
  void Remember(RosterWalks::Walked walked) { walked_ = std::move(walked); }

 private:
  RosterWalks* walks_;
  RosterWalks::Key key_;
  std::optional<RosterWalks::Walked> walked_;
};

// Reads the roster, each member's characters and their histories, at most
// kRosterRequestsInFlight requests at once. With the data source's record of walks, a member
// who cannot have played since their last walk is answered from the history cache without a
// request, and one another query is walking is taken up last, once that walk is done. Fails
// only when the roster itself cannot be read, the row limit is passed or the call ends.
backend::Result<RosterRead> ReadRoster(const bungieApi::BungieAPI& apiClient, const RosterModel& model,
                                       const backend::DataQuery& query, const QueryOptions& options,
                                       bool names) {
  const auto limiter =
      std::make_shared<LimitingTransport>(apiClient.HttpTransport(), kRosterRequestsInFlight);
  const bungieApi::BungieAPI client = apiClient.WithTransport(limiter);
  RosterWalks* const walks = options.history != nullptr ? options.rosterWalks : nullptr;
  const std::int64_t queryBegan = walks != nullptr ? walks->Now() : 0;
  auto members = MembersOf(client, options.context, model);
  if (!members) return std::unexpected(std::move(members.error()));

  RosterRead read;
  read.members = std::move(*members);
  read.reads.resize(read.members.size());
  std::vector<std::vector<WalkCounts>> counts(read.members.size());
  const backend::CancelSource prefetchLife = backend::CancelSource::Child(options.context);

  // Walks run side by side when the query may run anything so (a pool is given); the limiter
  // bounds the requests either way.
  const bool sideBySide = options.pool != nullptr;
  const auto walkCharacter = [&](const RosterMember& member, const std::string& characterId,
                                 WalkCounts& walkCounts) {
    return WalkHistory(
        client,
        {.membershipType = member.membershipType,
         .membershipId = member.membershipId,
         .characterId = characterId,
         .activityMode = model.ActivityMode},
        query.timeRange,
        {.context = options.context, .rowLimit = options.rowLimit, .pagesInFlight = options.pagesInFlight},
        options.history, walkCounts, options.flights);
  };
  const auto walkMember = [&](std::size_t m, WalkClaim& claim,
                              const std::optional<RosterWalks::Walked>& last) {
    const RosterMember& member = read.members[m];
    MemberRead& memberRead = read.reads[m];
    RosterWalks::Walked walked{
        .at = walks != nullptr ? walks->Now() : 0, .name = {}, .characters = {}, .leftOut = {}};
    const auto leaveOut = [&](const backend::Error& error) {
      memberRead.characters.clear();
      memberRead.leftOut = ReasonOf(error);
      // A private history stays private until its owner says otherwise; other failures pass.
      if (error.message.find("DestinyPrivacyRestriction") != std::string::npos) {
        walked.leftOut = memberRead.leftOut;
        claim.Remember(std::move(walked));
      }
    };
    auto profile = client.RequestMemberProfile(options.context, member.membershipType, member.membershipId);
    if (!profile) return leaveOut(backend::Wrap("unable to get characters", profile.error()).error());
    // A listed player is named by their profile, as a clan's members by the members page.
    if (!model.GroupId && !profile->name.empty()) read.members[m].name = profile->name;
    walked.name = profile->name;
    const auto& characters = profile->characters;
    // A character the profile says has not been played since the last walk is answered from the
    // cache as that walk left it; the others are walked, side by side.
    std::vector<std::optional<HeldSlice>> held(characters.size());
    std::vector<const RosterWalks::Character*> known(characters.size(), nullptr);
    std::vector<WalkCounts> walkCounts(characters.size());
    std::vector<std::future<backend::Result<HeldSlice>>> runs(characters.size());
    const auto start = [&](std::size_t c) {
      runs[c] = std::async(sideBySide ? std::launch::async : std::launch::deferred,
                           [&, c] { return walkCharacter(member, characters[c].id, walkCounts[c]); });
    };
    std::vector<std::size_t> toWalk;
    for (std::size_t c = 0; c < characters.size(); ++c) {
      if (last && !last->leftOut && options.history != nullptr) {
        const auto found = std::ranges::find(last->characters, characters[c].id, &RosterWalks::Character::id);
        if (found != last->characters.end() && UnplayedSince(characters[c], last->at)) {
          held[c] = CharacterFromCache(*options.history, member, *found, last->at, model.ActivityMode,
                                       query.timeRange);
          if (held[c]) known[c] = &*found;
        }
      }
      if (!held[c]) toWalk.push_back(c);
    }
    // Privacy is the account's: unless the last walk read the member, one character's walk goes
    // first, and when it fails the member is left out without asking for the others.
    std::vector<std::optional<backend::Result<HeldSlice>>> ahead(characters.size());
    std::size_t from = 0;
    if (!(last && !last->leftOut) && toWalk.size() > 1) {
      start(toWalk[0]);
      ahead[toWalk[0]] = runs[toWalk[0]].get();
      if (!*ahead[toWalk[0]]) {
        return leaveOut(backend::Wrap("unable to get activity history", ahead[toWalk[0]]->error()).error());
      }
      from = 1;
    }
    for (std::size_t i = from; i < toWalk.size(); ++i) start(toWalk[i]);
    // Every walk ends before the member's outcome is told, the failure the first character met.
    std::vector<backend::Result<HeldSlice>> walksOf;
    for (std::size_t c = 0; c < characters.size(); ++c) {
      walksOf.push_back(held[c]    ? backend::Result<HeldSlice>(std::move(*held[c]))
                        : ahead[c] ? std::move(*ahead[c])
                                   : runs[c].get());
    }
    for (std::size_t c = 0; c < characters.size(); ++c) {
      auto& walk = walksOf[c];
      if (!walk) return leaveOut(backend::Wrap("unable to get activity history", walk.error()).error());
      const HistoryKey key{.membershipType = member.membershipType,
                           .membershipId = member.membershipId,
                           .characterId = characters[c].id,
                           .activityMode = model.ActivityMode};
      RosterWalks::Character character{.id = key.characterId, .description = characters[c].description};
      if (known[c] != nullptr) {
        // Unplayed since the last walk: what it knew of the character still holds, and an empty
        // history it saw up to its own start is empty up to this walk's.
        counts[m].push_back({.pages = 0, .fromCache = walk->size()});
        character.emptyOver = known[c]->emptyOver;
        if (character.emptyOver && character.emptyOver->second >= last->at) {
          character.emptyOver->second = std::max(character.emptyOver->second, walked.at);
        }
      } else {
        counts[m].push_back(walkCounts[c]);
        if (walk->empty() && options.history != nullptr && !options.history->Find(key)) {
          character.emptyOver.emplace(UnixSeconds(query.timeRange.from), UnixSeconds(query.timeRange.to));
        }
      }
      walked.characters.push_back(std::move(character));
      memberRead.characters.push_back(
          {.description = characters[c].description, .activities = std::move(*walk)});
    }
    if (!options.context.Err()) return;
    claim.Remember(std::move(walked));
  };
  // Answers the member from their last walk when it holds; false when they must be walked.
  const auto fromRecord = [&](std::size_t m, const RosterWalks::Walked& last) {
    const RosterMember& member = read.members[m];
    // A walk begun after this query did is as fresh as the one it would make.
    if (last.at < queryBegan && ChangedSince(member, last.at)) return false;
    if (!model.GroupId && !last.name.empty()) read.members[m].name = last.name;
    if (last.leftOut) {
      read.reads[m].leftOut = last.leftOut;
      return true;
    }
    auto runs = FromCache(*options.history, member, last, model.ActivityMode, query.timeRange);
    if (!runs) return false;
    for (const CharacterRun& run : *runs)
      counts[m].push_back({.pages = 0, .fromCache = run.activities.size()});
    read.reads[m].characters = std::move(*runs);
    return true;
  };
  const auto keyOf = [&](std::size_t m) {
    return RosterWalks::Key{.membershipType = read.members[m].membershipType,
                            .membershipId = read.members[m].membershipId,
                            .activityMode = model.ActivityMode};
  };

  // Workers take the members in turn. Without a record every member is walked; with one, a
  // member another query is walking is put off, and each worker, once no member is left to take,
  // reads the put-off ones, waiting for those walks.
  std::atomic<std::size_t> next{0};
  std::mutex putOffMutex;
  std::vector<std::size_t> putOff;
  const auto takePutOff = [&]() -> std::optional<std::size_t> {
    std::lock_guard lock(putOffMutex);
    if (putOff.empty()) return std::nullopt;
    const std::size_t m = putOff.back();
    putOff.pop_back();
    return m;
  };
  // A member walked before is walked again by at most as many workers of one query at once as it
  // has requests in flight: their profile goes first, then the page 0s of the characters played
  // since, most often one; the other panels of a dashboard take up the rest of those who changed.
  std::counting_semaphore<> rewalks(kRewalksAtOnce);
  const auto worker = [&] {
    for (std::size_t m; (m = next++) < read.members.size();) {
      if (walks == nullptr) {
        WalkClaim none(nullptr, {});
        walkMember(m, none, std::nullopt);
        continue;
      }
      const RosterWalks::Key key = keyOf(m);
      if (!walks->Begin(key)) {
        std::lock_guard lock(putOffMutex);
        putOff.push_back(m);
        continue;
      }
      WalkClaim claim(walks, key);
      const auto last = walks->Last(key);
      if (last && fromRecord(m, *last)) continue;
      if (last && !rewalks.try_acquire()) {
        std::lock_guard lock(putOffMutex);
        putOff.push_back(m);
        continue;
      }
      walkMember(m, claim, last);
      if (last) rewalks.release();
    }
    while (const auto m = takePutOff()) {
      const RosterWalks::Key key = keyOf(*m);
      for (;;) {
        auto last = walks->Await(key);
        if (last && fromRecord(*m, *last)) break;
        const bool rewalk = last.has_value();
        if (rewalk) rewalks.acquire();
        if (walks->Begin(key)) {
          WalkClaim claim(walks, key);
          last = walks->Last(key);
          if (!(last && fromRecord(*m, *last))) walkMember(*m, claim, last);
          if (rewalk) rewalks.release();
          break;
        }
        if (rewalk) rewalks.release();
      }
    }
  };
  std::vector<std::function<void()>> tasks;
  if (names && !read.members.empty()) {
    tasks.emplace_back([&] { client.PrefetchDefinitions(prefetchLife.context()); });
  }
  // Without a pool one worker takes every member in turn.
  const std::size_t workers =
      options.pool != nullptr ? std::min(kRosterRequestsInFlight, read.members.size()) : 1;
  tasks.insert(tasks.end(), workers, worker);
  if (sideBySide) {
    // The workers wait on the web API, not on the processor: they have threads of their own
    // rather than the process's few shared ones, which the panels of one dashboard would
    // otherwise exhaust below the pacing's rate.
    std::vector<std::jthread> threads;
    threads.reserve(tasks.size());
    for (const auto& task : tasks) threads.emplace_back(task);
  } else {
    for (const auto& task : tasks) task();
  }
  if (auto live = options.context.Err(); !live) return std::unexpected(live.error());

  std::size_t rows = 0;
  for (const MemberRead& memberRead : read.reads) {
    for (const CharacterRun& run : memberRead.characters) rows += run.activities.size();
  }
  if (rows > options.rowLimit) {
    return backend::Wrap("unable to get activity history", RowLimitFailure(options.rowLimit).error());
  }
  if (names && rows > 0) read.definitions = client.AwaitDefinitions(options.context);
  if (auto live = options.context.Err(); !live) return std::unexpected(live.error());
  for (const auto& memberCounts : counts) {
    for (const WalkCounts& walked : memberCounts) {
      read.pages += walked.pages;
      read.fromCache += walked.fromCache;
    }
  }
  read.requests = limiter->Count();
  return read;
}

// The notice naming the members left out and why, and the stats every roster frame carries.
void DescribeRead(const RosterRead& read, backend::FrameMeta& meta) {
  std::string text;
  std::size_t leftOut = 0;
  for (std::size_t m = 0; m < read.members.size(); ++m) {
    if (!read.reads[m].leftOut) continue;
    text += leftOut++ == 0 ? "Members left out: " : "; ";
    text += read.members[m].name + " (" + *read.reads[m].leftOut + ")";
  }
  if (leftOut > 0) meta.notices.push_back({.severity = "warning", .text = std::move(text)});
  meta.stats = {
      {.displayName = std::string(kUpstreamRequestsStat), .value = static_cast<double>(read.requests)},
      {.displayName = std::string(kPagesReadStat), .value = static_cast<double>(read.pages)},
      {.displayName = std::string(kFromCacheStat), .value = static_cast<double>(read.fromCache)},
      {.displayName = std::string(kMembersLeftOutStat), .value = static_cast<double>(leftOut)},
  };
}

// The members of the roster who have a game of each instance id, by index, each once.
std::map<std::int64_t, std::vector<std::size_t>> PlayersByInstance(const RosterRead& read) {
  std::map<std::int64_t, std::vector<std::size_t>> players;
  for (std::size_t m = 0; m < read.reads.size(); ++m) {
    for (const CharacterRun& run : read.reads[m].characters) {
      for (const HeldActivity& activity : run.activities) {
        auto& listed = players[activity.instanceId];
        if (listed.empty() || listed.back() != m) listed.push_back(m);
      }
    }
  }
  for (auto& [instance, listed] : players) {
    std::ranges::sort(listed);
    const auto [first, last] = std::ranges::unique(listed);
    listed.erase(first, last);
  }
  return players;
}

}  // namespace

backend::Result<std::optional<RosterModel>> DecodeRoster(std::string_view json) {
  auto body = models::Decode<RosterJson>(json);
  if (!body) return backend::Fail("json unmarshal: " + body.error().message, Cause::Input);
  if (!body->Clan && !body->Players) return std::optional<RosterModel>();
  if (body->Clan && body->Players)
    return backend::Fail("\"players\" cannot be named beside \"clan\"", Cause::Input);
  if (auto stats = StatColumnsOf(body->Stats); !stats) return std::unexpected(std::move(stats.error()));
  RosterModel model{.GroupId = std::nullopt,
                    .Players = {},
                    .ActivityMode = body->ActivityMode,
                    .Stats = std::move(body->Stats),
                    .GroupBy = std::move(body->GroupBy)};
  if (body->Clan) {
    if (!IsDigits(body->Clan->GroupId))
      return backend::Fail("clan groupId is not a string of digits", Cause::Input);
    model.GroupId = body->Clan->GroupId;
    return std::optional(std::move(model));
  }
  if (body->Players->size() > kMaxRosterPlayers) {
    return backend::Fail("more than " + std::to_string(kMaxRosterPlayers) + " players", Cause::Input);
  }
  for (const auto& player : *body->Players) {
    if (!IsDigits(player.MembershipId)) {
      return backend::Fail("player membershipId \"" + player.MembershipId + "\" is not a string of digits",
                           Cause::Input);
    }
  }
  model.Players = std::move(*body->Players);
  return std::optional(std::move(model));
}

backend::Result<ActivitiesQuery> DecodeActivitiesOrRosterQuery(std::string_view json) {
  auto roster = DecodeRoster(json);
  if (!roster) return std::unexpected(std::move(roster.error()));
  if (*roster) return ActivitiesQuery(std::move(**roster));
  auto single = DecodeActivitiesQuery(json);
  if (!single) return std::unexpected(std::move(single.error()));
  return ActivitiesQuery(std::move(*single));
}

backend::Result<ActivitiesQuery> DecodeStatisticsOrRosterQuery(std::string_view json) {
  auto roster = DecodeRoster(json);
  if (!roster) return std::unexpected(std::move(roster.error()));
  if (!*roster) {
    auto single = DecodeStatisticsQuery(json);
    if (!single) return std::unexpected(std::move(single.error()));
    return ActivitiesQuery(std::move(*single));
  }
  if (auto checked = CheckStatisticsGroupBy((*roster)->GroupBy); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return ActivitiesQuery(std::move(**roster));
}

backend::Result<RosterModel> DecodeFireteamsQuery(std::string_view json) {
  auto roster = DecodeRoster(json);
  if (!roster) return std::unexpected(std::move(roster.error()));
  if (!*roster) return backend::Fail("a fireteams query names a \"clan\" or \"players\"", Cause::Input);
  return std::move(**roster);
}

RosterWalks::RosterWalks(UnixClock now, std::chrono::seconds maxAge)
    : now_(std::move(now)), maxAgeSeconds_(maxAge.count()) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::int64_t RosterWalks::Now() const { return now_(); }

std::optional<RosterWalks::Walked> RosterWalks::Last(const Key& key) const {
  const std::int64_t now = Now();
  std::lock_guard lock(mutex_);
  const auto found = walks_.find(key);
  if (found == walks_.end() || now - found->second.at > maxAgeSeconds_) return std::nullopt;
  return found->second;
}

std::optional<RosterWalks::Walked> RosterWalks::Await(const Key& key) {
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !walking_.contains(key); });
  }
  return Last(key);
}

bool RosterWalks::Begin(const Key& key) {
  std::lock_guard lock(mutex_);
  return walking_.insert(key).second;
}

void RosterWalks::Done(const Key& key, std::optional<Walked> walked) {
  const std::int64_t now = Now();
  {
    std::lock_guard lock(mutex_);
    walking_.erase(key);
    if (walked) walks_.insert_or_assign(key, std::move(*walked));
    // What is past the bound answers nothing: it goes as others are written.
    std::erase_if(walks_, [&](const auto& entry) {
      return now - entry.second.at > maxAgeSeconds_ && !walking_.contains(entry.first);
    });
  }
  done_.notify_all();
}

std::size_t RosterWalks::Size() const {
  std::lock_guard lock(mutex_);
  return walks_.size();
}

backend::Result<std::vector<RosterMember>> ReadClanMembers(const bungieApi::BungieAPI& client,
                                                           const backend::Context& context,
                                                           std::string_view groupId) {
  std::vector<RosterMember> members;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (std::int64_t page = 1;; ++page) {
    auto listed = client.RequestGroupMembers(context, groupId, page);
    if (!listed) {
      if (bungieApi::IsNoSuchGroup(listed.error())) return std::unexpected(std::move(listed.error()));
      return backend::Wrap("unable to get clan members", listed.error());
    }
    bool someoneNew = false;
    for (const auto& member : listed->Results) {
      const auto& card = member.DestinyUserInfo;
      if (!seen.emplace(card.MembershipType, card.MembershipId).second) continue;
      someoneNew = true;
      members.push_back({.name = models::MemberName(card),
                         .membershipType = card.MembershipType,
                         .membershipId = std::to_string(card.MembershipId),
                         .online = member.IsOnline,
                         .statusChanged = member.LastOnlineStatusChange});
    }
    // A page that repeats what came before would have the walk ask for ever.
    if (!listed->HasMore || !someoneNew) break;
  }
  return members;
}

backend::Result<backend::Frame> QueryRosterActivities(const bungieApi::BungieAPI& client,
                                                      const RosterModel& model,
                                                      const backend::DataQuery& query,
                                                      const QueryOptions& options) {
  auto stats = StatColumnsOf(model.Stats);
  if (!stats) return std::unexpected(std::move(stats.error()));
  auto read = ReadRoster(client, model, query, options, true);
  if (!read) return std::unexpected(std::move(read.error()));

  struct Placed {
    ActivityRow row;
    std::size_t member;
  };
  std::vector<Placed> placed;
  for (std::size_t m = 0; m < read->reads.size(); ++m) {
    for (const CharacterRun& run : read->reads[m].characters) {
      for (const HeldActivity& activity : run.activities) {
        placed.push_back({.row = {.activity = &activity, .character = &run.description}, .member = m});
      }
    }
  }
  std::ranges::stable_sort(placed, std::ranges::greater{},
                           [](const Placed& p) { return p.row.activity->period; });

  const auto players = PlayersByInstance(*read);
  std::vector<ActivityRow> rows;
  rows.reserve(placed.size());
  backend::Column<std::string> memberColumn("Member");
  backend::Column<std::string> playedWithColumn("Played with");
  for (const Placed& p : placed) {
    rows.push_back(p.row);
    memberColumn.Append(read->members[p.member].name);
    std::vector<std::string_view> others;
    for (std::size_t other : players.at(p.row.activity->instanceId)) {
      if (other != p.member) others.push_back(read->members[other].name);
    }
    std::ranges::sort(others);
    std::string joined;
    for (std::string_view name : others) {
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    playedWithColumn.Append(std::move(joined));
  }
  CachedDefinitionNames names(std::move(read->definitions));
  backend::Frame frame = BuildResponseFrameOfRows(rows, true, names, *stats);
  // "Member" and "Played with" follow "Character", before the asked stats.
  const auto after = frame.fields.begin() + static_cast<std::ptrdiff_t>(frame.fields.size() - stats->size());
  std::array roster{std::move(memberColumn).Take(), std::move(playedWithColumn).Take()};
  frame.fields.insert(after, std::make_move_iterator(roster.begin()), std::make_move_iterator(roster.end()));
  DescribeRead(*read, frame.meta);
  return frame;
}

backend::Result<backend::Frame> QueryRosterStatistics(const bungieApi::BungieAPI& client,
                                                      const RosterModel& model,
                                                      const backend::DataQuery& query,
                                                      const QueryOptions& options) {
  auto stats = StatColumnsOf(model.Stats);
  if (!stats) return std::unexpected(std::move(stats.error()));
  if (auto checked = CheckStatisticsGroupBy(model.GroupBy); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto buckets = statistics::ChooseBuckets(query.timeRange, query.interval, query.maxDataPoints);
  if (!buckets) return backend::Fail(buckets.error().message, Cause::Input);
  const bool byMode = model.GroupBy == "mode";
  auto read = ReadRoster(client, model, query, options, byMode);
  if (!read) return std::unexpected(std::move(read.error()));
  CachedDefinitionNames names(std::move(read->definitions));
  const StatReadIndices indices = StatReadIndicesOf(*stats);

  // The games of each series by its label, in the frame's order: members by name, a member's
  // characters in the profile's order, modes by name.
  std::map<std::string, std::vector<statistics::Game>> groups;
  std::vector<std::string> order;
  const auto group = [&](const std::string& label) -> std::vector<statistics::Game>& {
    auto [found, added] = groups.try_emplace(label);
    if (added) order.push_back(label);
    return found->second;
  };
  std::vector<std::size_t> members;
  for (std::size_t m = 0; m < read->members.size(); ++m) {
    if (!read->reads[m].leftOut) members.push_back(m);
  }
  std::ranges::stable_sort(members, {}, [&](std::size_t m) { return read->members[m].name; });
  if (model.GroupBy.empty()) group("");
  for (const std::size_t m : members) {
    const std::string& member = read->members[m].name;
    if (model.GroupBy == "member") group(member);
    for (const CharacterRun& run : read->reads[m].characters) {
      const std::string character = member + " " + run.description;
      if (model.GroupBy == "character") group(character);
      for (const HeldActivity& activity : run.activities) {
        const std::string label = byMode
                                      ? names.ModeName(activity.mode).value_or(std::to_string(activity.mode))
                                  : model.GroupBy == "member"    ? member
                                  : model.GroupBy == "character" ? character
                                                                 : std::string();
        group(label).push_back(StatisticsGame(activity, indices));
      }
    }
  }
  if (byMode) std::ranges::sort(order);

  std::vector<statistics::Series> series;
  series.reserve(order.size());
  for (const std::string& label : order) {
    statistics::Series one{.labels = {},
                           .figures = statistics::Aggregate(groups.at(label), *buckets, *stats)};
    if (!model.GroupBy.empty()) one.labels[model.GroupBy] = label;
    series.push_back(std::move(one));
  }
  backend::Frame frame = statistics::BuildStatisticsFrame(*buckets, series, *stats);
  DescribeRead(*read, frame.meta);
  return frame;
}

backend::Result<std::vector<backend::Frame>> QueryFireteams(const bungieApi::BungieAPI& client,
                                                            const RosterModel& model,
                                                            const backend::DataQuery& query,
                                                            const QueryOptions& options) {
  auto read = ReadRoster(client, model, query, options, false);
  if (!read) return std::unexpected(std::move(read.error()));

  const std::size_t count = read->members.size();
  std::vector<std::int64_t> games(count, 0);
  std::vector<std::int64_t> seconds(count, 0);
  for (std::size_t m = 0; m < count; ++m) {
    std::set<std::int64_t> instances;
    for (const CharacterRun& run : read->reads[m].characters) {
      for (const HeldActivity& activity : run.activities) {
        if (instances.insert(activity.instanceId).second) ++games[m];
        seconds[m] += activity.DurationSeconds();
      }
    }
  }
  std::map<std::pair<std::size_t, std::size_t>, std::int64_t> together;
  for (const auto& [instance, listed] : PlayersByInstance(*read)) {
    for (std::size_t a = 0; a < listed.size(); ++a) {
      for (std::size_t b = a + 1; b < listed.size(); ++b) ++together[{listed[a], listed[b]}];
    }
  }

  const auto idOf = [&](std::size_t m) {
    return std::to_string(read->members[m].membershipType) + ":" + read->members[m].membershipId;
  };
  backend::Column<std::string> nodeIds("id");
  backend::Column<std::string> titles("title");
  backend::Column<std::int64_t> mainstat("mainstat");
  backend::Column<double> secondarystat("secondarystat");
  secondarystat.Config() = {.unit = "h", .decimals = 1};
  for (std::size_t m = 0; m < count; ++m) {
    if (games[m] == 0) continue;
    nodeIds.Append(idOf(m));
    titles.Append(read->members[m].name);
    mainstat.Append(games[m]);
    secondarystat.Append(static_cast<double>(seconds[m]) / 3600.0);
  }
  backend::Column<std::string> edgeIds("id");
  backend::Column<std::string> sources("source");
  backend::Column<std::string> targets("target");
  backend::Column<std::int64_t> shared("mainstat");
  for (const auto& [pair, played] : together) {
    edgeIds.Append(idOf(pair.first) + "-" + idOf(pair.second));
    sources.Append(idOf(pair.first));
    targets.Append(idOf(pair.second));
    shared.Append(played);
  }

  std::vector<backend::Frame> frames(2);
  frames[0].name = "nodes";
  frames[0].fields.push_back(std::move(nodeIds).Take());
  frames[0].fields.push_back(std::move(titles).Take());
  frames[0].fields.push_back(std::move(mainstat).Take());
  frames[0].fields.push_back(std::move(secondarystat).Take());
  frames[1].name = "edges";
  frames[1].fields.push_back(std::move(edgeIds).Take());
  frames[1].fields.push_back(std::move(sources).Take());
  frames[1].fields.push_back(std::move(targets).Take());
  frames[1].fields.push_back(std::move(shared).Take());
  DescribeRead(*read, frames[0].meta);
  for (auto& frame : frames) frame.meta.preferredVisualisationType = "nodeGraph";
  return frames;
}

}  // namespace query
