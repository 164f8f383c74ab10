#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/bungieApi/definitions.h"

namespace bungieApi {

// One character of a profile, described by its class ("Titan", "Hunter", "Warlock", "Unknown").
struct CharacterDescription {
  std::string CharacterId;
  std::string Description;
};
using CharacterDescriptions = std::vector<CharacterDescription>;

// Character descriptions by profile, each held for a while so that multi-character queries do
// not ask for the profile every time. Bounded: past the profile limit, expired entries go
// first, then the least recently used. Safe for concurrent use.
class CharacterDescriptionCache {
 public:
  struct Options {
    SteadyClock now;  // empty: std::chrono::steady_clock
    std::chrono::steady_clock::duration maxAge = std::chrono::minutes(10);
    // A profile's entry is a few hundred bytes: the bound keeps a client's share well under 1 MB.
    std::size_t maxProfiles = 1024;
  };

  CharacterDescriptionCache();
  explicit CharacterDescriptionCache(Options options);

  // The held descriptions of the profile, unless they are older than the age limit or lack one
  // of the `selected` character ids.
  std::shared_ptr<const CharacterDescriptions> Find(std::int64_t membershipType,
                                                    std::string_view membershipId,
                                                    std::span<const std::string> selected);
  void Store(std::int64_t membershipType, std::string_view membershipId, CharacterDescriptions descriptions);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const CharacterDescriptions> descriptions;
    backend::SteadyTime fetchedAt;
    std::uint64_t lastUse = 0;
  };
  using Key = std::pair<std::int64_t, std::string>;

  void makeRoomLocked(backend::SteadyTime now);

  Options options_;
  mutable std::mutex mutex_;
  std::map<Key, Entry, std::less<>> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace bungieApi
