/*
 * Pairs plain structs with compile-time tables that tell the JSON reader and writer which key
 * belongs to which member. Each struct has a JsonFields overload, picked by its For<T> tag without
 * building a record, and models::kFieldsOf turns the result into a constant. Records nest: a
 * member whose type is another struct here gets the kind kind::Record, and that struct's own table
 * describes the next level down. Nothing here parses or checks a value; the tables only state what
 * is to be held to.
 */
#pragma once

// The manifest and the definition tables it names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/describe.h"

namespace models {

struct GearAssetDataBaseDefinition {
  std::int64_t Version = 0;
  std::string Path;
};
// The kind is deduced from the member, not from the key, so a wrong pairing still compiles:
// &T::Path beside "version" would make that key a text instead of an integer.
constexpr auto JsonFields(For<GearAssetDataBaseDefinition> /*record*/) {
  using T = GearAssetDataBaseDefinition;
  return Fields(Member("version", &T::Version), Member("path", &T::Path));
}

struct ImagePyramidEntry {
  std::string Name;
  // A double gives kind::Float64, which takes any JSON number, so 1 and 0.5 both fit; a
  // std::int64_t here would rule out the fraction.
  double Factor = 0;
};
constexpr auto JsonFields(For<ImagePyramidEntry> /*record*/) {
  using T = ImagePyramidEntry;
  return Fields(Member("name", &T::Name), Member("factor", &T::Factor));
}

struct DestinyManifest {
  std::string Version;
  std::string MobileAssetContentPath;
  std::vector<GearAssetDataBaseDefinition> MobileGearAssetDataBases;
  // String-keyed maps become kind::TextMap: the keys are data rather than fixed names, and
  // iterating gives them in sorted order, not in the document's.
  std::map<std::string, std::string> MobileWorldContentPaths;
  std::map<std::string, std::string> JsonWorldContentPaths;
  // language -> table name -> server-relative path of that table's JSON file
  std::map<std::string, std::map<std::string, std::string>> JsonWorldComponentContentPaths;
  std::string MobileClanBannerDatabasePath;
  // The JSON key spells "CDN" in capitals, unlike this name. The text given to Member is what
  // counts, so keys cannot be derived from the C++ names.
  std::map<std::string, std::string> MobileGearCdn;
  std::vector<ImagePyramidEntry> IconImagePyramidInfo;
};
constexpr auto JsonFields(For<DestinyManifest> /*record*/) {
  using T = DestinyManifest;
  return Fields(Member("version", &T::Version), Member("mobileAssetContentPath", &T::MobileAssetContentPath),
                Member("mobileGearAssetDataBases", &T::MobileGearAssetDataBases),
                Member("mobileWorldContentPaths", &T::MobileWorldContentPaths),
                Member("jsonWorldContentPaths", &T::JsonWorldContentPaths),
                Member("jsonWorldComponentContentPaths", &T::JsonWorldComponentContentPaths),
                Member("mobileClanBannerDatabasePath", &T::MobileClanBannerDatabasePath),
                Member("mobileGearCDN", &T::MobileGearCdn),
                Member("iconImagePyramidInfo", &T::IconImagePyramidInfo));
}

// Serves as the element type of the checked "iconSequences" below, so its table decides what
// passes there although the frames are not kept.
struct DestinyIconSequenceDefinition {
  std::vector<std::string> Frames;
};
constexpr auto JsonFields(For<DestinyIconSequenceDefinition> /*record*/) {
  using T = DestinyIconSequenceDefinition;
  return Fields(Member("frames", &T::Frames));
}

struct DestinyDisplayPropertiesDefinition {
  std::string Name;
  bool HasIcon = false;
};
constexpr auto JsonFields(For<DestinyDisplayPropertiesDefinition> /*record*/) {
  using T = DestinyDisplayPropertiesDefinition;
  // Naming the record's kind checks "iconSequences" down to each frame being a text, where
  // kind::Object would stop at the braces. To keep one of the checked values, add a member for it
  // and replace its Checked entry with Member.
  return Fields(Checked<kind::String>("description"), Member("name", &T::Name), Checked<kind::String>("icon"),
                Checked<kind::List<kind::Record<DestinyIconSequenceDefinition>>>("iconSequences"),
                Checked<kind::String>("highResIcon"), Member("hasIcon", &T::HasIcon));
}

// As in the activity table, the texts, lists and maps that nothing reads are checked without
// being stored: the image path, the parent modes and the activity mappings.
struct DestinyActivityModeDefinition {
  DestinyDisplayPropertiesDefinition DisplayProperties;
  // Held as std::int64_t because DefaultKind has no case for enums or narrower integers and would
  // take one for a record. A mode number the program does not know can therefore still be held.
  std::int64_t ModeType = 0;              // DestinyActivityModeType
  std::int64_t ActivityModeCategory = 0;  // DestinyActivityModeCategory
  bool IsTeamBased = false;
  bool IsAggregateMode = false;
  std::string FriendlyName;
  bool Display = false;
  std::int64_t Order = 0;
  // Sixty-four signed bits also hold values past 2,147,483,647, such as 4,000,000,000, without
  // turning negative.
  std::int64_t Hash = 0;
  std::int64_t Index = 0;
  bool Redacted = false;
};
constexpr auto JsonFields(For<DestinyActivityModeDefinition> /*record*/) {
  using T = DestinyActivityModeDefinition;
  // kind::IntMap wants integer keys written as text, so {"123": 4} passes as
  // "activityModeMappings" while {"abc": 4} does not.
  return Fields(Member("displayProperties", &T::DisplayProperties), Checked<kind::String>("pgcrImage"),
                Member("modeType", &T::ModeType), Member("activityModeCategory", &T::ActivityModeCategory),
                Member("isTeamBased", &T::IsTeamBased), Member("isAggregateMode", &T::IsAggregateMode),
                Checked<kind::List<kind::Int64>>("parentHashes"), Member("friendlyName", &T::FriendlyName),
                Checked<kind::IntMap<kind::Int64>>("activityModeMappings"),  // activity hash -> mode type
                Member("display", &T::Display), Member("order", &T::Order), Member("hash", &T::Hash),
                Member("index", &T::Index), Member("redacted", &T::Redacted));
}

// The activity table is large (thousands of entries); its texts and lists that nothing reads are
// checked without being stored.
struct DestinyActivityDefinition {
  DestinyDisplayPropertiesDefinition DisplayProperties;
  // An integer kind, not kind::Time, so RFC 3339 text does not match it.
  std::int64_t ReleaseTime = 0;
  std::int64_t ActivityLightLevel = 0;
  std::int64_t DestinationHash = 0;
  std::int64_t PlaceHash = 0;
  std::int64_t ActivityTypeHash = 0;
  std::int64_t Tier = 0;
  bool IsPlaylist = false;
  // This and the type below are plain integers, not std::optional, so the record cannot tell a
  // missing value from 0.
  std::int64_t DirectActivityModeHash = 0;
  std::int64_t DirectActivityModeType = 0;
  bool IsPvP = false;
  std::int64_t Hash = 0;
  std::int64_t Index = 0;
  bool Redacted = false;
};
constexpr auto JsonFields(For<DestinyActivityDefinition> /*record*/) {
  using T = DestinyActivityDefinition;
  using DisplayProperties = kind::Record<DestinyDisplayPropertiesDefinition>;
  using ListOfRecords = kind::List<kind::Object>;
  // Qualified, &T::DisplayProperties is the struct's member; alone, DisplayProperties is the kind
  // alias above. For ListOfRecords each element must be an object or null with its contents
  // unread: [{"a": 1}, {}] passes, [1] does not.
  return Fields(Member("displayProperties", &T::DisplayProperties),
                Checked<DisplayProperties>("originalDisplayProperties"),
                Checked<DisplayProperties>("selectionScreenDisplayProperties"),
                Checked<kind::String>("releaseIcon"), Member("releaseTime", &T::ReleaseTime),
                Member("activityLightLevel", &T::ActivityLightLevel),
                Member("destinationHash", &T::DestinationHash), Member("placeHash", &T::PlaceHash),
                Member("activityTypeHash", &T::ActivityTypeHash), Member("tier", &T::Tier),
                Checked<kind::String>("pgcrImage"),
                Checked<ListOfRecords>("rewards"),    // DestinyActivityRewardDefinition
                Checked<ListOfRecords>("modifiers"),  // DestinyActivityModifierReferenceDefinition
                Member("isPlaylist", &T::IsPlaylist),
                Checked<ListOfRecords>("challenges"),             // DestinyActivityChallengeDefinition
                Checked<ListOfRecords>("optionalUnlockStrings"),  // DestinyActivityUnlockStringDefinition
                Checked<ListOfRecords>("playlistItems"),          // DestinyActivityPlaylistItemDefinition
                Checked<ListOfRecords>("activityGraphList"),      // DestinyActivityGraphListEntryDefinition
                Checked<kind::Object>("matchmaking"),             // DestinyActivityMatchmakingBlockDefinition
                Checked<kind::Object>("guidedGame"),              // DestinyActivityGuidedBlockDefinition
                Member("directActivityModeHash", &T::DirectActivityModeHash),
                Member("directActivityModeType", &T::DirectActivityModeType),
                Checked<ListOfRecords>("loadouts"),  // DestinyActivityLoadoutRequirementSet
                Checked<kind::List<kind::Int64>>("activityModeHashes"),
                Checked<kind::List<kind::Int64>>("activityModeTypes"),  // DestinyActivityModeType
                Member("isPvP", &T::IsPvP),
                Checked<ListOfRecords>("insertionPoints"),  // DestinyActivityInsertionPointDefinition
                Checked<ListOfRecords>("activityLocationMappings"),  // DestinyEnvironmentLocationMapping
                Member("hash", &T::Hash), Member("index", &T::Index), Member("redacted", &T::Redacted));
}

}  // namespace models
