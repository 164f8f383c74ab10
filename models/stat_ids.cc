#include "models/stat_ids.h"

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace models {
namespace {

// The other ids met, after the page's ones.
struct OtherStatIds {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::uint32_t> indices;

  static OtherStatIds& Get() {
    static OtherStatIds others;
    return others;
  }
};

std::optional<std::uint32_t> PageIndex(std::string_view id, std::uint32_t hint) {
  constexpr auto kCount = static_cast<std::uint32_t>(kPageStatIds.size());
  for (std::uint32_t n = 0, i = hint % kCount; n < kCount; ++n, i = i + 1 == kCount ? 0 : i + 1) {
    if (kPageStatIds[i] == id) return i;
  }
  return std::nullopt;
}

// Looks up by a view of the id, without making a string of it.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

}  // namespace

std::uint32_t StatIndexOfAny(std::string_view id, std::uint32_t hint) {
  // An index never changes once given, so each thread remembers those it met without the lock
  // (pages carry the same few other ids game after game). Bounded: it starts again when full.
  thread_local std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>> met;
  // After another id, the next is likely another too.
  const bool otherFirst = hint >= kPageStatIds.size();
  if (otherFirst) {
    if (const auto found = met.find(id); found != met.end()) return found->second;
  }
  if (const auto known = PageIndex(id, hint)) return *known;
  if (!otherFirst) {
    if (const auto found = met.find(id); found != met.end()) return found->second;
  }
  if (met.size() >= 4096) met.clear();
  OtherStatIds& others = OtherStatIds::Get();
  std::lock_guard lock(others.mutex);
  const auto [found, added] =
      others.indices.try_emplace(std::string(id), static_cast<std::uint32_t>(others.ids.size()));
  if (added) others.ids.emplace_back(id);
  const auto index = static_cast<std::uint32_t>(kPageStatIds.size()) + found->second;
  met.emplace(std::string(id), index);
  return index;
}

std::optional<std::uint32_t> FindStatIndex(std::string_view id) {
  if (const auto known = PageIndex(id, 0)) return *known;
  OtherStatIds& others = OtherStatIds::Get();
  std::lock_guard lock(others.mutex);
  const auto found = others.indices.find(std::string(id));
  if (found == others.indices.end()) return std::nullopt;
  return static_cast<std::uint32_t>(kPageStatIds.size()) + found->second;
}

std::string StatIdAt(std::size_t index) {
  if (index < kPageStatIds.size()) return std::string(kPageStatIds[index]);
  OtherStatIds& others = OtherStatIds::Get();
  std::lock_guard lock(others.mutex);
  const std::size_t other = index - kPageStatIds.size();
  return other < others.ids.size() ? others.ids[other] : std::string();
}

}  // namespace models
