#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/result.h"
#include "models/json.h"
#include "models/records.h"

namespace bungieApi {

// A caller-held scope, one per data query: within it, an empty cache's fill is tried at most once
// per cache, so a failed fill is not repeated for every row.
struct FillOnce {
  bool activityTried = false;
  bool modeTried = false;
};

// The mode cache's definitions in its iteration order (ascending hash): `.first` is the
// definition's hash, `.second` the definition.
using ActivityModeDefinitions = std::vector<std::pair<std::int64_t, models::DestinyActivityModeDefinition>>;

// The activity cache keeps only what is read of an activity, its display name: hashes in one
// sorted array, name ends in another, the names themselves in one arena. A lookup is a binary search.
class ActivityNames {
 public:
  class Builder {
   public:
    void Add(std::int64_t hash, std::string_view name);
    // Sorted by hash; where a hash comes twice the later entry wins, as in a JSON object.
    ActivityNames Build() &&;

   private:
    std::vector<std::pair<std::int64_t, std::uint32_t>> entries_;  // hash, index into ends_
    std::vector<std::uint32_t> ends_;
    std::string arena_;
  };

  std::optional<std::string_view> Find(std::int64_t hash) const;
  std::size_t size() const { return hashes_.size(); }
  bool empty() const { return hashes_.empty(); }
  // Bytes held by the table (its arrays and arena), without the object itself.
  std::size_t MemoryBytes() const;
  // Bytes of the names it keeps.
  std::size_t NameBytes() const { return arena_.size(); }

 private:
  std::vector<std::int64_t> hashes_;
  std::vector<std::uint32_t> ends_;  // name i spans [ends_[i-1], ends_[i]) of the arena
  std::string arena_;
};

// The outcome of decoding one definition table: what could be stored, and the first decoding
// failure (the entries with a kind error are stored with that member empty).
template <class Table>
struct DecodedTable {
  Table table;
  backend::Result<> status;
};

DecodedTable<ActivityNames> DecodeActivityTable(models::PaddedJson json);
DecodedTable<ActivityModeDefinitions> DecodeActivityModeTable(models::PaddedJson json);

}  // namespace bungieApi
