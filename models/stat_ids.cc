#include "models/stat_ids.h"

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

}  // namespace

std::uint32_t StatIndexOfAny(std::string_view id, std::uint32_t hint) {
  if (const auto known = PageIndex(id, hint)) return *known;
  OtherStatIds& others = OtherStatIds::Get();
  std::lock_guard lock(others.mutex);
  const auto [found, added] =
      others.indices.try_emplace(std::string(id), static_cast<std::uint32_t>(others.ids.size()));
  if (added) others.ids.emplace_back(id);
  return static_cast<std::uint32_t>(kPageStatIds.size()) + found->second;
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
