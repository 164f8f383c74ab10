/*
 * Keeps each profile's character list in one map, guarded by one mutex. Store stamps an entry with
 * its fetch time and a number from a shared use counter; Find checks the time and, on a hit,
 * renews only the number. Eviction reads both stamps.
 */
#include "pkg/bungieApi/character_descriptions.h"

#include <algorithm>

namespace bungieApi {

CharacterDescriptionCache::CharacterDescriptionCache() : CharacterDescriptionCache(Options{}) {}

CharacterDescriptionCache::CharacterDescriptionCache(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

// A miss leaves the entry in place, too old or not, until Store replaces or evicts it. With
// nothing selected, age alone decides.
std::shared_ptr<const CharacterDescriptions> CharacterDescriptionCache::Find(
    std::int64_t membershipType, std::string_view membershipId, std::span<const std::string> selected) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(Key(membershipType, membershipId));
  if (found == entries_.end()) return nullptr;
  Entry& entry = found->second;
  if (options_.now() - entry.fetchedAt >= options_.maxAge) return nullptr;
  const bool namesEvery = std::ranges::all_of(selected, [&](const std::string& characterId) {
    return std::ranges::find(*entry.descriptions, characterId, &CharacterDescription::CharacterId) !=
           entry.descriptions->end();
  });
  if (!namesEvery) return nullptr;
  entry.lastUse = ++uses_;
  return entry.descriptions;
}

void CharacterDescriptionCache::Store(std::int64_t membershipType, std::string_view membershipId,
                                      CharacterDescriptions descriptions) {
  auto held = std::make_shared<const CharacterDescriptions>(std::move(descriptions));
  std::lock_guard lock(mutex_);
  const backend::SteadyTime now = options_.now();
  Key key(membershipType, membershipId);
  // Replacing a held profile does not grow the map, so only a new key may evict others.
  if (!entries_.contains(key)) makeRoomLocked(now);
  entries_.insert_or_assign(std::move(key),
                            Entry{.descriptions = std::move(held), .fetchedAt = now, .lastUse = ++uses_});
}

std::size_t CharacterDescriptionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CharacterDescriptionCache::makeRoomLocked(backend::SteadyTime now) {
  if (entries_.size() < options_.maxProfiles) return;
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.fetchedAt >= options_.maxAge; });
  // With a limit of 3 and live entries last used at 5, 9 and 7, the one at 5 goes. The empty check
  // ends the loop when the limit is 0.
  while (!entries_.empty() && entries_.size() >= options_.maxProfiles) {
    entries_.erase(
        std::ranges::min_element(entries_, {}, [](const auto& item) { return item.second.lastUse; }));
  }
}

}  // namespace bungieApi
