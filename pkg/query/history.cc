#include "pkg/query/history.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "backend/metrics.h"
#include "pkg/query/page_flights.h"
#include "pkg/store/store.h"

namespace query {
namespace {

using models::DestinyHistoricalStatsPeriodGroup;

const double kNoValue = std::numeric_limits<double>::quiet_NaN();

// Whole seconds toward zero. A value beyond the integer range (or NaN) becomes the lowest
// integer, as the processor's own conversion answers, rather than undefined behaviour.
std::int64_t WholeSeconds(double seconds) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(seconds > -kLimit && seconds < kLimit)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(seconds));
}

// The activities of `run` that the range walk answers: those newer than `from`'s first
// predecessor, without those after `to`. A run newest first has them side by side, and shares
// them; one out of order has them copied.
struct Selected {
  HeldSlice activities;
  std::size_t fromCache = 0;
};
Selected SelectRange(const std::shared_ptr<const HeldRun>& shared, const backend::TimeRange& range,
                     std::size_t cachedBegin, std::size_t cachedEnd) {
  const models::Instant from = models::Instant::FromTime(range.from);
  const models::Instant to = models::Instant::FromTime(range.to);
  const HeldRun& run = *shared;
  const auto after = [&to](const HeldActivity& activity) { return activity.period > to; };
  std::size_t end = 0;
  while (end < run.size() && !(run[end].period < from)) ++end;
  std::size_t begin = 0;
  while (begin < end && after(run[begin])) ++begin;
  const auto first = run.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = run.begin() + static_cast<std::ptrdiff_t>(end);
  if (std::none_of(first, last, after)) {
    const std::size_t cached = std::min(end, cachedEnd) > std::max(begin, cachedBegin)
                                   ? std::min(end, cachedEnd) - std::max(begin, cachedBegin)
                                   : 0;
    return {.activities = HeldSlice(shared, begin, end), .fromCache = cached};
  }
  HeldRun copied;
  std::size_t cached = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (after(run[i])) continue;
    copied.push_back(run[i]);
    if (i >= cachedBegin && i < cachedEnd) ++cached;
  }
  return {.activities = HeldSlice(std::move(copied)), .fromCache = cached};
}

// Whether two held activities say the same in every member; values compare by their bits, so
// that absent ones (NaN) agree. A new member of HeldActivity changes its size: compare it here too.
static_assert(sizeof(HeldActivity) == 96, "compare every member of HeldActivity in SameActivity");
bool SameActivity(const HeldActivity& left, const HeldActivity& right) {
  const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
  return left.period == right.period && left.instanceId == right.instanceId && left.mode == right.mode &&
         left.referenceId == right.referenceId && left.directorActivityHash == right.directorActivityHash &&
         left.timePlayed == right.timePlayed && left.completed == right.completed &&
         left.standing == right.standing &&
         std::ranges::equal(left.statValues, right.statValues, {}, bits, bits);
}

// The history as this walk has it so far: the pages read, joined to the held run once a page
// meets it.
class Walk {
 public:
  Walk(const backend::TimeRange& range, std::optional<HeldHistory> held)
      : from_(models::Instant::FromTime(range.from)), held_(std::move(held)) {}

  // Takes one page in, as held; false when nothing more need be read. A page shorter than a
  // full one is the history's last.
  bool Take(HeldRun&& page) {
    if (page.empty()) {
      reachedEnd_ = true;
      return false;
    }
    if (joined_) TakeHeldTail();
    const std::size_t pageBegin = run_.size();
    for (HeldActivity& activity : page) {
      // Once joined, pages shift under new games: what the run holds already is skipped.
      if (joined_ && !ids_.insert(activity.instanceId).second) continue;
      run_.push_back(std::move(activity));
    }
    if (held_ && !joined_) Join(pageBegin);
    if (page.size() < bungieApi::kHistoryPageSize) reachedEnd_ = true;
    if ((joined_ || page.size() < bungieApi::kHistoryPageSize) && reachedEnd_) return false;
    for (; scanned_ < Size(); ++scanned_) {
      if (At(scanned_).period < from_) return false;
    }
    return true;
  }

  // The page that holds the run's continuation, never one already read.
  std::int64_t NextPage(std::int64_t page) const {
    if (!joined_) return page + 1;
    return std::max(page + 1, static_cast<std::int64_t>(Size() / bungieApi::kHistoryPageSize));
  }

  // The last page this walk is expected to need, when it has read `pagesTaken` pages from page 0
  // and joined nothing: each further page is taken to span as much time as those read did.
  std::int64_t LastPageNeeded(std::int64_t pagesTaken) const {
    const std::int64_t lastTaken = pagesTaken - 1;
    if (run_.empty() || run_.back().period < from_) return lastTaken;
    const auto seconds = [](const models::Instant& instant) { return static_cast<double>(instant.seconds); };
    const double spanned = seconds(run_.front().period) - seconds(run_.back().period);
    const double remaining = seconds(run_.back().period) - seconds(from_);
    if (!(spanned > 0)) return lastTaken + static_cast<std::int64_t>(kPagesInFlight);  // no span to go by
    const double perPage = spanned / static_cast<double>(pagesTaken);
    // One more than the estimate, so that a history a little denser further back costs a request
    // rather than another round trip.
    const double more = std::ceil(remaining / perPage) + 1;
    return lastTaken + static_cast<std::int64_t>(std::clamp(more, 1.0, 1e6));
  }

  // Whether a page read by itself ends a walk that has joined nothing.
  bool EndsWalk(const std::vector<DestinyHistoricalStatsPeriodGroup>& page) const {
    return page.size() < bungieApi::kHistoryPageSize || page.back().Period < from_;
  }

  // The run as walked: the held one itself when the pages read agree with its newest part.
  std::shared_ptr<const HeldRun> TakeRun() {
    if (joined_ && !tailTaken_ && joinedAt_ == 0 && heldFrom_ == 0 && Size() == held_->run->size() &&
        std::ranges::equal(run_, std::span(*held_->run).first(run_.size()), SameActivity)) {
      return held_->run;
    }
    TakeHeldTail();
    return std::make_shared<const HeldRun>(std::move(run_));
  }
  bool ReachedEnd() const { return reachedEnd_; }
  std::size_t CachedBegin() const { return cachedBegin_; }
  std::size_t CachedEnd() const { return cachedEnd_; }
  bool Joined() const { return joined_; }
  // When the oldest part of the run was read.
  std::optional<std::chrono::steady_clock::time_point> WalkedInFull() const {
    if (joined_) return held_->walkedInFull;
    return std::nullopt;
  }

 private:
  // Joins the run to the held one at the first activity of the page that the held run has, when
  // what follows it agrees with the held run; a held run that disagrees is forgotten.
  // The held run's tail past what the pages read of it follows the run without being copied
  // until another page is taken (TakeHeldTail) or the run changed.
  void Join(std::size_t pageBegin) {
    const HeldRun& held = *held_->run;
    for (std::size_t p = pageBegin; p < run_.size(); ++p) {
      const auto j = HeldIndexOf(p, pageBegin);
      if (!j) continue;
      const std::size_t readHeld = run_.size() - p;
      const std::size_t heldTail = held.size() - *j;
      for (std::size_t k = 0; k < std::min(readHeld, heldTail); ++k) {
        if (run_[p + k].instanceId != held[*j + k].instanceId) {
          held_.reset();
          heldIndex_.clear();
          return;
        }
      }
      joined_ = true;
      joinedAt_ = p;
      heldFrom_ = *j;
      if (readHeld < heldTail) {
        cachedBegin_ = run_.size();
        tailBegin_ = *j + readHeld;
        cachedEnd_ = run_.size() + (held.size() - tailBegin_);
        reachedEnd_ = held_->reachedEnd;
      } else {
        tailBegin_ = held.size();
      }
      scanned_ = std::min(scanned_, p);
      return;
    }
  }

  // The first place in the held run of the run's activity at `p`, the first of its page at
  // `pageBegin`; a page that starts with the held run's newest needs no index of it.
  std::optional<std::size_t> HeldIndexOf(std::size_t p, std::size_t pageBegin) {
    const HeldRun& held = *held_->run;
    if (p == pageBegin && !held.empty() && held.front().instanceId == run_[p].instanceId) return 0;
    if (heldIndex_.empty()) {
      for (std::size_t i = 0; i < held.size(); ++i) heldIndex_.try_emplace(held[i].instanceId, i);
    }
    const auto found = heldIndex_.find(run_[p].instanceId);
    if (found == heldIndex_.end()) return std::nullopt;
    return found->second;
  }

  // The run's length and activities, the held tail that follows it included.
  std::size_t Size() const { return run_.size() + HeldTailSize(); }
  const HeldActivity& At(std::size_t i) const {
    return i < run_.size() ? run_[i] : (*held_->run)[tailBegin_ + (i - run_.size())];
  }
  std::size_t HeldTailSize() const { return joined_ && !tailTaken_ ? held_->run->size() - tailBegin_ : 0; }

  // Copies the held tail into the run, once joined, and keeps the run's ids for the pages after.
  void TakeHeldTail() {
    if (!joined_ || tailTaken_) return;
    const HeldRun& held = *held_->run;
    run_.insert(run_.end(), held.begin() + static_cast<std::ptrdiff_t>(tailBegin_), held.end());
    tailTaken_ = true;
    for (const auto& activity : run_) ids_.insert(activity.instanceId);
  }

  models::Instant from_;
  std::optional<HeldHistory> held_;
  std::unordered_map<std::int64_t, std::size_t> heldIndex_;  // instance id -> first place in held
  HeldRun run_;
  std::unordered_set<std::int64_t> ids_;  // of the run, once joined and the held tail taken
  bool joined_ = false;
  std::size_t joinedAt_ = 0;   // the run's first activity the held run has
  std::size_t heldFrom_ = 0;   // its place in the held run
  std::size_t tailBegin_ = 0;  // the held tail's first activity in the held run
  bool tailTaken_ = false;
  bool reachedEnd_ = false;
  std::size_t scanned_ = 0;  // activities of the run already compared with `from`
  std::size_t cachedBegin_ = 0;
  std::size_t cachedEnd_ = 0;
};

// Pages a walk asks before it reaches them, so that their round trips overlap: at most the walk's
// pagesInFlight at once and never more than that past the last page the walk took, each on one of
// a few threads that end with the walk. Once a page shows
// where the history or the range ends, the pages asked beyond it are cancelled and no more are
// asked. What comes back is checked and taken in page order by the walk itself.
class PagesAhead {
 public:
  using EndsWalk = std::function<bool(const std::vector<DestinyHistoricalStatsPeriodGroup>&)>;

  PagesAhead(const HistoryPages& pages, EndsWalk endsWalk)
      : pages_(pages),
        endsWalk_(std::move(endsWalk)),
        inFlight_(pages.Bounds().pagesInFlight),
        life_(backend::CancelSource::Child(pages.Bounds().context)) {}
  ~PagesAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    life_.Cancel();
    wanted_.notify_all();
    workers_.clear();  // joins them
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

  // Asks every page from the first not asked yet through `last`.
  void AskThrough(std::int64_t last) {
    std::lock_guard lock(mutex_);
    if (nextToAsk_ == 0) nextToAsk_ = firstAhead_;
    lastToAsk_ = std::max(lastToAsk_, last);
    const auto asked = static_cast<std::size_t>(lastToAsk_ - firstAhead_ + 1);
    while (workers_.size() < std::min(inFlight_, asked)) workers_.emplace_back([this] { Work(); });
    wanted_.notify_all();
  }

  bool Asked(std::int64_t page) const {
    std::lock_guard lock(mutex_);
    return page >= firstAhead_ && page <= lastToAsk_;
  }

  // The answer of an asked page, once it has come. A page beyond one that ended the walk is never
  // asked here, so the walk asks it itself.
  backend::Result<FetchedPage> Take(std::int64_t page) {
    std::unique_lock lock(mutex_);
    takenThrough_ = std::max(takenThrough_, page);
    wanted_.notify_all();
    answered_.wait(lock, [&] { return answers_.contains(page) || (page > endsAt_ && page >= nextToAsk_); });
    if (!answers_.contains(page)) {
      lock.unlock();
      return pages_.Fetch(page, pages_.Bounds().context);
    }
    auto answer = std::move(answers_.at(page));
    answers_.erase(page);
    return answer;
  }

 private:
  static constexpr std::int64_t firstAhead_ = 1;  // page 0 tells how many pages to ask

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [&] {
        return stopping_ || (nextToAsk_ <= lastToAsk_ && nextToAsk_ <= endsAt_ &&
                             nextToAsk_ <= takenThrough_ + static_cast<std::int64_t>(inFlight_));
      });
      if (stopping_) return;
      const std::int64_t page = nextToAsk_++;
      auto life = std::make_shared<backend::CancelSource>(backend::CancelSource::Child(life_.context()));
      lives_.emplace(page, life);
      lock.unlock();
      auto answer = pages_.Fetch(page, life->context());
      lock.lock();
      lives_.erase(page);
      if (answer && answer->activities && endsWalk_(*answer->activities) && page < endsAt_) {
        endsAt_ = page;
        for (const auto& [later, laterLife] : lives_) {
          if (later > page) laterLife->Cancel();
        }
      }
      answers_.emplace(page, std::move(answer));
      answered_.notify_all();
    }
  }

  const HistoryPages& pages_;
  EndsWalk endsWalk_;
  const std::size_t inFlight_;
  backend::CancelSource life_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  std::condition_variable answered_;
  std::int64_t nextToAsk_ = 0;
  std::int64_t lastToAsk_ = 0;
  std::int64_t endsAt_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t takenThrough_ = 0;  // the last page the walk has asked for its answer
  std::map<std::int64_t, std::shared_ptr<backend::CancelSource>> lives_;  // pages in flight
  std::map<std::int64_t, backend::Result<FetchedPage>> answers_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace

std::optional<std::size_t> FindStatIndex(std::string_view id) { return models::FindStatIndex(id); }

std::size_t StatIndexOf(std::string_view id) { return models::StatIndexOf(id); }

std::string StatIdAt(std::size_t index) { return models::StatIdAt(index); }

namespace {
// Every held text of the process that a held text points at; nodes stay put while they are kept.
struct HeldTexts {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    std::size_t operator()(const HeldText::Entry& entry) const { return (*this)(entry.text); }
  };
  struct SameText {
    using is_transparent = void;
    static std::string_view Of(std::string_view text) { return text; }
    static std::string_view Of(const HeldText::Entry& entry) { return entry.text; }
    bool operator()(const auto& a, const auto& b) const { return Of(a) == Of(b); }
  };

  std::mutex mutex;
  std::unordered_set<HeldText::Entry, TextHash, SameText> texts;

  static HeldTexts& Get() {
    static HeldTexts* held = new HeldTexts;  // never destroyed: held games may outlive statics
    return *held;
  }
};
}  // namespace

const HeldText::Entry* HeldText::Empty() {
  static const Entry* empty = [] {
    HeldTexts& held = HeldTexts::Get();
    const std::lock_guard lock(held.mutex);
    return &*held.texts.emplace().first;
  }();
  return empty;
}

HeldText::HeldText(std::string_view text) {
  if (text.empty()) return;
  HeldTexts& held = HeldTexts::Get();
  const std::lock_guard lock(held.mutex);
  auto found = held.texts.find(text);
  if (found == held.texts.end()) found = held.texts.emplace(std::string(text)).first;
  // Under the lock, so that the last holder's release, which decides under it too, sees this one.
  found->holders.fetch_add(1, std::memory_order_relaxed);
  entry_ = &*found;
}

void HeldText::Release() noexcept {
  if (entry_->text.empty()) return;  // the empty text, kept for good
  // Not the last holder: no lock. The last one decides under the lock, where no new holder can
  // find the text meanwhile (a copy needs a holder, and there is none other).
  std::uint32_t holders = entry_->holders.load(std::memory_order_relaxed);
  while (holders > 1) {
    if (entry_->holders.compare_exchange_weak(holders, holders - 1, std::memory_order_acq_rel)) return;
  }
  HeldTexts& held = HeldTexts::Get();
  const std::lock_guard lock(held.mutex);
  if (entry_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    held.texts.erase(held.texts.find(entry_->text));
  }
}

std::size_t HeldText::Distinct() {
  Empty();  // in the table from the start, as every held text makes it
  HeldTexts& held = HeldTexts::Get();
  const std::lock_guard lock(held.mutex);
  return held.texts.size();
}

HeldActivity HeldActivity::From(const DestinyHistoricalStatsPeriodGroup& activity) {
  const auto& details = activity.ActivityDetails;
  HeldActivity held{.period = activity.Period,
                    .instanceId = details.InstanceId,
                    .mode = details.Mode,
                    .referenceId = details.ReferenceId,
                    .directorActivityHash = details.DirectorActivityHash,
                    .timePlayed = {},
                    .completed = {},
                    .standing = {},
                    .statValues = {}};
  std::uint32_t last = 0;
  for (const auto& entry : activity.Values) last = std::max(last, entry.index + 1);
  held.statValues.reserve(last);  // exactly: nothing past the last value
  held.statValues.assign(last, kNoValue);
  for (const auto& [index, stat] : activity.Values) {
    held.statValues[index] = stat.Basic.Value;
    switch (index) {
      case models::PageStatIndex("timePlayedSeconds"):
        held.timePlayed = stat.Basic.DisplayValue;
        break;
      case models::PageStatIndex("completed"):
        held.completed = stat.Basic.DisplayValue;
        break;
      case models::PageStatIndex("standing"):
        held.standing = stat.Basic.DisplayValue;
        break;
      default:
        break;
    }
  }
  return held;
}

std::optional<double> HeldActivity::Stat(std::size_t index) const {
  if (index >= statValues.size() || std::isnan(statValues[index])) return std::nullopt;
  return statValues[index];
}

std::optional<double> HeldActivity::Stat(std::string_view id) const {
  const auto index = FindStatIndex(id);
  return index ? Stat(*index) : std::nullopt;
}

void HeldActivity::SetStat(std::string_view id, double value) {
  const std::size_t index = StatIndexOf(id);
  if (index >= statValues.size()) statValues.resize(index + 1, kNoValue);
  statValues[index] = value;
}

std::int64_t HeldActivity::DurationSeconds() const {
  static const std::size_t kDuration = StatIndexOf("activityDurationSeconds");
  return WholeSeconds(Stat(kDuration).value_or(0));
}

namespace {

// Fixed-width little-endian numbers and length-prefixed texts.
struct BlobWriter {
  std::string out;
  template <class T>
  void Number(T value) {
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void Text(const std::string& text) {
    Number(static_cast<std::uint32_t>(text.size()));
    out.append(text);
  }
};
struct BlobReader {
  std::string_view in;
  bool ok = true;
  template <class T>
  T Number() {
    T value{};
    if (in.size() < sizeof value) {
      ok = false;
      return value;
    }
    std::memcpy(&value, in.data(), sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    in.remove_prefix(sizeof value);
    return value;
  }
  std::string Text() {
    const auto size = Number<std::uint32_t>();
    if (!ok || in.size() < size) {
      ok = false;
      return {};
    }
    std::string text(in.substr(0, size));
    in.remove_prefix(size);
    return text;
  }
};

// The fixed bytes of one activity: the smallest an encoded activity can be (no stat values).
constexpr std::size_t kActivityBytes = (5 * 8) + 4 + (3 * 4) + 4;

}  // namespace

std::string EncodeHeldHistory(const HistoryKey& key, const HeldRun& run, bool reachedEnd,
                              std::chrono::system_clock::time_point walkedInFull) {
  BlobWriter blob;
  blob.out.reserve(64 + (run.size() * (kActivityBytes + 16)));
  blob.Number<std::int64_t>(key.membershipType);
  blob.Text(key.membershipId);
  blob.Text(key.characterId);
  blob.Number<std::int64_t>(key.activityMode);
  blob.Number<std::uint8_t>(reachedEnd ? 1 : 0);
  blob.Number<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(walkedInFull.time_since_epoch()).count());
  blob.Number(static_cast<std::uint32_t>(run.size()));
  for (const HeldActivity& activity : run) {
    blob.Number<std::int64_t>(activity.period.seconds);
    blob.Number<std::int32_t>(activity.period.nanos);
    blob.Number<std::int64_t>(activity.instanceId);
    blob.Number<std::int64_t>(activity.mode);
    blob.Number<std::int64_t>(activity.referenceId);
    blob.Number<std::int64_t>(activity.directorActivityHash);
    blob.Text(activity.timePlayed);
    blob.Text(activity.completed);
    blob.Text(activity.standing);
    // Ids, not the process's indices, and in index order so that one activity has one encoding.
    const auto held = std::ranges::count_if(activity.statValues, [](double v) { return !std::isnan(v); });
    blob.Number(static_cast<std::uint32_t>(held));
    for (std::size_t index = 0; index < activity.statValues.size(); ++index) {
      if (std::isnan(activity.statValues[index])) continue;
      blob.Text(StatIdAt(index));
      blob.Number(std::bit_cast<std::uint64_t>(activity.statValues[index]));
    }
  }
  return std::move(blob.out);
}

std::optional<KeptHistory> DecodeHeldHistory(std::string_view bytes) {
  BlobReader blob{.in = bytes};
  KeptHistory kept;
  kept.key.membershipType = blob.Number<std::int64_t>();
  kept.key.membershipId = blob.Text();
  kept.key.characterId = blob.Text();
  kept.key.activityMode = blob.Number<std::int64_t>();
  const auto reachedEnd = blob.Number<std::uint8_t>();
  const auto walked = blob.Number<std::int64_t>();
  const auto count = blob.Number<std::uint32_t>();
  if (!blob.ok || reachedEnd > 1 || blob.in.size() / kActivityBytes < count) return std::nullopt;
  kept.reachedEnd = reachedEnd == 1;
  kept.walkedInFull = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(walked)));
  kept.run.resize(count);
  for (HeldActivity& activity : kept.run) {
    activity.period.seconds = blob.Number<std::int64_t>();
    activity.period.nanos = blob.Number<std::int32_t>();
    activity.instanceId = blob.Number<std::int64_t>();
    activity.mode = blob.Number<std::int64_t>();
    activity.referenceId = blob.Number<std::int64_t>();
    activity.directorActivityHash = blob.Number<std::int64_t>();
    activity.timePlayed = blob.Text();
    activity.completed = blob.Text();
    activity.standing = blob.Text();
    const auto stats = blob.Number<std::uint32_t>();
    if (!blob.ok || activity.period.nanos < 0 || activity.period.nanos > 999'999'999) return std::nullopt;
    // Each pair is a text length and a double at least; ids in rising index order and no NaN, as
    // the encoder writes them, so that what is read re-encodes to the same bytes.
    if (blob.in.size() / (4 + 8) < stats) return std::nullopt;
    std::optional<std::size_t> previous;
    for (std::uint32_t i = 0; i < stats; ++i) {
      const std::string id = blob.Text();
      const double value = std::bit_cast<double>(blob.Number<std::uint64_t>());
      if (!blob.ok || std::isnan(value)) return std::nullopt;
      const std::size_t index = StatIndexOf(id);
      if (previous && index <= *previous) return std::nullopt;
      previous = index;
      activity.SetStat(id, value);
    }
    activity.statValues.shrink_to_fit();
  }
  // A held run is newest first; anything else is not what was written.
  for (std::size_t i = 1; i < kept.run.size(); ++i) {
    if (kept.run[i - 1].period < kept.run[i].period) return std::nullopt;
  }
  if (!blob.in.empty()) return std::nullopt;
  return kept;
}

std::size_t HeldActivity::MemoryBytes() const {
  return sizeof(HeldActivity) + (statValues.capacity() * sizeof(double));
}

namespace {
std::size_t RunBytes(const HeldRun& run) {
  std::size_t bytes = 0;
  for (const HeldActivity& activity : run) bytes += activity.MemoryBytes();
  return bytes;
}
}  // namespace

HistoryStore::HistoryStore(HistoryStoreOptions options) : options_(std::move(options)) {}

HistoryStore::Owner HistoryStore::NewOwner(std::string diskName) {
  std::lock_guard lock(mutex_);
  const Owner owner = nextOwner_++;
  if (options_.disk && !diskName.empty()) diskNames_.emplace(owner, std::move(diskName));
  return owner;
}

namespace {
constexpr std::string_view kDiskSpace = "histories";

// The data source's uid and the history's key: never the API key or any secure setting.
std::string DiskKey(const std::string& diskName, const HistoryKey& key) {
  return diskName + "|" + std::to_string(key.membershipType) + "|" + key.membershipId + "|" +
         key.characterId + "|" + std::to_string(key.activityMode);
}

bool SameRun(const HeldHistory& left, const HeldHistory& right) {
  if (left.run == right.run) return left.reachedEnd == right.reachedEnd;
  return left.run->size() == right.run->size() && left.reachedEnd == right.reachedEnd &&
         left.walkedInFull == right.walkedInFull && !left.run->empty() &&
         left.run->front().instanceId == right.run->front().instanceId &&
         left.run->back().instanceId == right.run->back().instanceId;
}
}  // namespace

std::string HistoryStore::DiskNameLocked(Owner owner) const {
  const auto found = diskNames_.find(owner);
  return found == diskNames_.end() ? std::string() : found->second;
}

std::optional<HeldHistory> HistoryStore::FromDisk(const std::string& diskName, const HistoryKey& key) {
  const std::string diskKey = DiskKey(diskName, key);
  auto found = options_.disk->Get(kDiskSpace, diskKey, kHeldFormat);
  if (!found) return std::nullopt;
  auto kept = DecodeHeldHistory(found->blob);
  const auto wallNow = options_.wallNow ? options_.wallNow() : std::chrono::system_clock::now();
  // A record that is not of this key, is empty, or was walked in full too long ago (or in the
  // future, by a clock set back) is dropped: the history is walked again.
  if (!kept || kept->key != key || kept->run.empty() || kept->walkedInFull > wallNow ||
      wallNow - kept->walkedInFull > options_.maxAge) {
    options_.disk->Erase(kDiskSpace, diskKey);
    return std::nullopt;
  }
  const auto age =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(wallNow - kept->walkedInFull);
  return HeldHistory{.run = std::make_shared<const HeldRun>(std::move(kept->run)),
                     .reachedEnd = kept->reachedEnd,
                     .walkedInFull = Now() - age};
}

std::chrono::steady_clock::time_point HistoryStore::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void HistoryStore::EraseLocked(std::map<Key, Entry>::iterator entry) {
  held_ -= entry->second.history.run->size();
  heldBytes_ -= entry->second.bytes;
  recentFirst_.erase(entry->second.recent);
  entries_.erase(entry);
  ReportLocked();
}

void HistoryStore::ReportLocked() const {
  if (options_.reportsMetrics) backend::metrics::HeldActivities().Set(static_cast<double>(held_));
}

std::optional<HeldHistory> HistoryStore::Find(Owner owner, const HistoryKey& key) {
  const auto now = Now();
  std::unique_lock lock(mutex_);
  const auto entry = entries_.find(Key{owner, key});
  if (entry == entries_.end()) {
    const std::string diskName = DiskNameLocked(owner);
    if (diskName.empty()) return std::nullopt;
    lock.unlock();
    auto kept = FromDisk(diskName, key);
    if (!kept) return std::nullopt;
    lock.lock();
    // Held in memory as if this process had walked it, unless a walk stored one meanwhile.
    Key whole{owner, key};
    const std::size_t bytes = RunBytes(*kept->run);
    if (!entries_.contains(whole) && bytes <= options_.maxBytes) HoldLocked(std::move(whole), *kept, bytes);
    return kept;
  }
  if (now - entry->second.history.walkedInFull > options_.maxAge) {
    EraseLocked(entry);
    return std::nullopt;
  }
  recentFirst_.splice(recentFirst_.begin(), recentFirst_, entry->second.recent);
  return entry->second.history;
}

void HistoryStore::Store(Owner owner, const HistoryKey& key, HeldHistory history) {
  std::unique_lock lock(mutex_);
  Key whole{owner, key};
  bool changed = true;
  if (const auto old = entries_.find(whole); old != entries_.end()) {
    changed = !SameRun(old->second.history, history);
    EraseLocked(old);
  }
  const std::string diskName = DiskNameLocked(owner);
  const std::size_t bytes = RunBytes(*history.run);
  if (bytes > options_.maxBytes) {
    lock.unlock();
    if (!diskName.empty()) options_.disk->Erase(kDiskSpace, DiskKey(diskName, key));
    return;
  }
  std::shared_ptr<const HeldRun> run = history.run;
  const bool reachedEnd = history.reachedEnd;
  const auto age = Now() - history.walkedInFull;
  HoldLocked(std::move(whole), std::move(history), bytes);
  lock.unlock();
  if (diskName.empty() || !changed) return;
  // Queued for the store's writer: the query goes on at once.
  const auto wallNow = options_.wallNow ? options_.wallNow() : std::chrono::system_clock::now();
  const auto walked = wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  options_.disk->Put(kDiskSpace, DiskKey(diskName, key), std::string(kHeldFormat),
                     EncodeHeldHistory(key, *run, reachedEnd, walked));
}

void HistoryStore::HoldLocked(Key whole, HeldHistory history, std::size_t bytes) {
  held_ += history.run->size();
  heldBytes_ += bytes;
  recentFirst_.push_front(whole);
  entries_.emplace(std::move(whole),
                   Entry{.history = std::move(history), .bytes = bytes, .recent = recentFirst_.begin()});
  while (heldBytes_ > options_.maxBytes) EraseLocked(entries_.find(recentFirst_.back()));
  ReportLocked();
}

void HistoryStore::Drop(Owner owner, const HistoryKey& key) {
  std::unique_lock lock(mutex_);
  if (const auto entry = entries_.find(Key{owner, key}); entry != entries_.end()) EraseLocked(entry);
  const std::string diskName = DiskNameLocked(owner);
  lock.unlock();
  if (!diskName.empty()) options_.disk->Erase(kDiskSpace, DiskKey(diskName, key));
}

void HistoryStore::DropOwner(Owner owner) {
  std::lock_guard lock(mutex_);
  // What it kept on disk stays, for the next instance of the data source (or process).
  diskNames_.erase(owner);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (entry->first.first == owner) {
      EraseLocked(entry++);
    } else {
      ++entry;
    }
  }
}

std::size_t HistoryStore::HeldActivities() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t HistoryStore::HeldBytes() const {
  std::lock_guard lock(mutex_);
  return heldBytes_;
}

HistoryCache::HistoryCache(std::shared_ptr<HistoryStore> store, std::string diskName)
    : store_(std::move(store)), owner_(store_->NewOwner(std::move(diskName))) {}

HistoryCache::~HistoryCache() { store_->DropOwner(owner_); }

backend::Result<HeldSlice> WalkHistory(const bungieApi::BungieAPI& client, const HistoryKey& key,
                                       const backend::TimeRange& range, const WalkBounds& bounds,
                                       HistoryCache* cache, WalkCounts& counts, PageFlights* flights) {
  std::optional<HeldHistory> held = cache != nullptr ? cache->Find(key) : std::nullopt;
  const bool fresh = !held;
  // The held page 0, which a page 0 of the same bytes stands for.
  std::shared_ptr<const HeldRun> heldRun;
  std::optional<bungieApi::BodyDigest> heldFirstPage;
  std::size_t heldFirstPageSize = 0;
  if (held && held->firstPage && held->firstPageSize <= held->run->size()) {
    heldRun = held->run;
    heldFirstPage = held->firstPage;
    heldFirstPageSize = held->firstPageSize;
  }
  Walk walk(range, std::move(held));
  HistoryPages pages(client, key, bounds, flights);
  bungieApi::BodyDigest firstPage;  // every walk reads page 0 first
  std::size_t firstPageSize = 0;
  {
    // A walk that holds nothing yet asks the pages it expects to need together; one that holds a
    // history reads page by page, since page 0 usually meets what it holds.
    std::optional<PagesAhead> ahead;
    bool more = true;
    for (std::int64_t page = 0; more; page = walk.NextPage(page)) {
      auto fetched = ahead && ahead->Asked(page)
                         ? ahead->Take(page)
                         : pages.Fetch(page, bounds.context, page == 0 ? heldFirstPage : std::nullopt);
      ++counts.pages;
      if (!fetched) return std::unexpected(fetched.error());
      HeldRun read;
      if (fetched->activities) {
        read.reserve(fetched->activities->size());
        for (const auto& activity : *fetched->activities) read.push_back(HeldActivity::From(activity));
      } else {
        ++counts.pagesUnchanged;
        read.assign(heldRun->begin(), heldRun->begin() + static_cast<std::ptrdiff_t>(heldFirstPageSize));
      }
      std::vector<std::int64_t> ids;
      ids.reserve(read.size());
      for (const HeldActivity& activity : read) ids.push_back(activity.instanceId);
      if (auto checked = pages.Check(page, ids); !checked) return std::unexpected(checked.error());
      if (page == 0) {
        firstPage = fetched->digest;
        firstPageSize = read.size();
      }
      more = walk.Take(std::move(read));
      if (!more || !fresh || bounds.pagesInFlight < 2) continue;
      if (!ahead) ahead.emplace(pages, [&walk](const auto& read) { return walk.EndsWalk(read); });
      if (!ahead->Asked(page + 1)) ahead->AskThrough(walk.LastPageNeeded(page + 1));
    }
  }

  const std::shared_ptr<const HeldRun> run = walk.TakeRun();
  Selected selected = SelectRange(run, range, walk.CachedBegin(), walk.CachedEnd());
  if (selected.activities.size() > bounds.rowLimit) return RowLimitFailure(bounds.rowLimit);
  counts.fromCache = selected.fromCache;
  counts.joinedHeld = walk.Joined();
  if (walk.Joined()) backend::metrics::CacheHits().Increment();
  if (cache != nullptr) {
    if (run->empty()) {
      cache->Drop(key);
    } else {
      cache->Store(key, {.run = run,
                         .reachedEnd = walk.ReachedEnd(),
                         .walkedInFull = walk.WalkedInFull().value_or(cache->Now()),
                         .firstPage = firstPage,
                         .firstPageSize = firstPageSize});
    }
  }
  return std::move(selected.activities);
}

}  // namespace query
