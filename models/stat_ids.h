#pragma once

// The stat ids of activity-history values, each known by a small index for the life of the
// process, so that a page's values are kept by index rather than by text. The ids every page's
// values have come first, in a fixed order, so that finding them needs no lock; any other id gets
// the next index the first time it is met. Indices are the process's own: what is kept outside
// the process keeps ids.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace models {

inline constexpr std::array<std::string_view, 20> kPageStatIds{"assists",
                                                               "score",
                                                               "kills",
                                                               "averageScorePerKill",
                                                               "deaths",
                                                               "averageScorePerLife",
                                                               "completed",
                                                               "opponentsDefeated",
                                                               "efficiency",
                                                               "killsDeathsRatio",
                                                               "killsDeathsAssists",
                                                               "activityDurationSeconds",
                                                               "team",
                                                               "completionReason",
                                                               "fireteamId",
                                                               "startSeconds",
                                                               "timePlayedSeconds",
                                                               "playerCount",
                                                               "teamScore",
                                                               "standing"};

// The index of `id`, given one if it has none yet. `hint` is where the search of the page's ids
// starts (values mostly come in the same order page after page: the index after the last one).
std::uint32_t StatIndexOfAny(std::string_view id, std::uint32_t hint);
inline std::uint32_t StatIndexOf(std::string_view id, std::uint32_t hint = 0) {
  if (hint < kPageStatIds.size() && kPageStatIds[hint] == id) return hint;
  return StatIndexOfAny(id, hint);
}
std::optional<std::uint32_t> FindStatIndex(std::string_view id);  // none: never met
std::string StatIdAt(std::size_t index);                          // empty: no such index

// The page id's index, at compile time.
consteval std::uint32_t PageStatIndex(std::string_view id) {
  for (std::size_t i = 0; i < kPageStatIds.size(); ++i) {
    if (kPageStatIds[i] == id) return static_cast<std::uint32_t>(i);
  }
  throw "not one of the page's stat ids";
}

// A page's values by stat: flat, in the order met, each stat once. Looked up by id or index.
template <class V>
class StatMap {
 public:
  struct Entry {
    std::uint32_t index = 0;
    V value{};
    bool operator==(const Entry&) const = default;
  };

  // The value of `id`, added (zero-valued) when there is none.
  V& operator[](std::string_view id) { return Slot(StatIndexOf(id)); }
  V& Slot(std::uint32_t index) {
    for (Entry& entry : entries_) {
      if (entry.index == index) return entry.value;
    }
    return Append(index);
  }
  // A new entry, for one known to be absent.
  V& Append(std::uint32_t index) {
    Entry& entry = entries_.emplace_back();  // made in place: no value moved in
    entry.index = index;
    return entry.value;
  }

  const V* Find(std::uint32_t index) const {
    for (const Entry& entry : entries_) {
      if (entry.index == index) return &entry.value;
    }
    return nullptr;
  }
  const V* Find(std::string_view id) const {
    const auto index = FindStatIndex(id);
    return index ? Find(*index) : nullptr;
  }
  const V& at(std::string_view id) const {
    const V* found = Find(id);
    if (!found) throw std::out_of_range("no such stat");
    return *found;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  void reserve(std::size_t size) { entries_.reserve(size); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const StatMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace models
