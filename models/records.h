#pragma once

// Bungie's web API records, each named after its schema, each member after its JSON key with the
// first letter upper-cased. Members that nothing here reads are declared by key and kind only
// (checked, not stored); records deeper than anything read are checked only to be objects.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/describe.h"
#include "models/instant.h"

namespace models {

// ---- Activity history -------------------------------------------------------------------------

struct DestinyHistoricalStatsValuePair {
  double Value = 0;
  std::string DisplayValue;
};
constexpr auto JsonFields(For<DestinyHistoricalStatsValuePair> /*record*/) {
  using T = DestinyHistoricalStatsValuePair;
  return Fields(Member("value", &T::Value), Member("displayValue", &T::DisplayValue));
}

struct DestinyHistoricalStatsValue {
  std::string StatId;
  DestinyHistoricalStatsValuePair Basic;
  DestinyHistoricalStatsValuePair Pga;
  DestinyHistoricalStatsValuePair Weighted;
  std::int64_t ActivityId = 0;
};
constexpr auto JsonFields(For<DestinyHistoricalStatsValue> /*record*/) {
  using T = DestinyHistoricalStatsValue;
  return Fields(Member("statId", &T::StatId), Member("basic", &T::Basic), Member("pga", &T::Pga),
                Member("weighted", &T::Weighted), Member<kind::Int64Text>("activityId", &T::ActivityId));
}

struct DestinyHistoricalStatsActivity {
  std::int64_t ReferenceId = 0;
  std::int64_t DirectorActivityHash = 0;
  std::int64_t InstanceId = 0;
  std::int64_t Mode = 0;  // DestinyActivityModeType
  std::vector<std::int64_t> Modes;
  bool IsPrivate = false;
  std::int64_t MembershipType = 0;  // BungieMembershipType
};
constexpr auto JsonFields(For<DestinyHistoricalStatsActivity> /*record*/) {
  using T = DestinyHistoricalStatsActivity;
  return Fields(Member("referenceId", &T::ReferenceId),
                Member("directorActivityHash", &T::DirectorActivityHash),
                Member<kind::Int64Text>("instanceId", &T::InstanceId), Member("mode", &T::Mode),
                Member("modes", &T::Modes), Member("isPrivate", &T::IsPrivate),
                Member("membershipType", &T::MembershipType));
}

struct DestinyHistoricalStatsPeriodGroup {
  Instant Period;
  DestinyHistoricalStatsActivity ActivityDetails;
  std::map<std::string, DestinyHistoricalStatsValue> Values;  // by stat id
};
constexpr auto JsonFields(For<DestinyHistoricalStatsPeriodGroup> /*record*/) {
  using T = DestinyHistoricalStatsPeriodGroup;
  return Fields(Member("period", &T::Period), Member("activityDetails", &T::ActivityDetails),
                Member("values", &T::Values));
}

struct DestinyActivityHistoryResults {
  std::vector<DestinyHistoricalStatsPeriodGroup> Activities;
};
constexpr auto JsonFields(For<DestinyActivityHistoryResults> /*record*/) {
  using T = DestinyActivityHistoryResults;
  return Fields(Member("activities", &T::Activities));
}

// ---- Manifest ---------------------------------------------------------------------------------

struct GearAssetDataBaseDefinition {
  std::int64_t Version = 0;
  std::string Path;
};
constexpr auto JsonFields(For<GearAssetDataBaseDefinition> /*record*/) {
  using T = GearAssetDataBaseDefinition;
  return Fields(Member("version", &T::Version), Member("path", &T::Path));
}

struct ImagePyramidEntry {
  std::string Name;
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
  std::map<std::string, std::string> MobileWorldContentPaths;
  std::map<std::string, std::string> JsonWorldContentPaths;
  // language -> table name -> server-relative path of that table's JSON file
  std::map<std::string, std::map<std::string, std::string>> JsonWorldComponentContentPaths;
  std::string MobileClanBannerDatabasePath;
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

// ---- Profile ----------------------------------------------------------------------------------

struct DestinyColor {
  std::int64_t Red = 0;
  std::int64_t Green = 0;
  std::int64_t Blue = 0;
  std::int64_t Alpha = 0;
};
constexpr auto JsonFields(For<DestinyColor> /*record*/) {
  using T = DestinyColor;
  return Fields(Member("red", &T::Red), Member("green", &T::Green), Member("blue", &T::Blue),
                Member("alpha", &T::Alpha));
}

struct DestinyCharacterComponent {
  std::int64_t MembershipId = 0;
  std::int64_t MembershipType = 0;  // BungieMembershipType
  std::int64_t CharacterId = 0;
  Instant DateLastPlayed;
  std::int64_t MinutesPlayedThisSession = 0;
  std::int64_t MinutesPlayedTotal = 0;
  std::int64_t Light = 0;
  std::map<std::int64_t, std::int64_t> Stats;  // stat hash -> value
  std::int64_t RaceHash = 0;
  std::int64_t GenderHash = 0;
  std::int64_t ClassHash = 0;
  std::int64_t RaceType = 0;    // DestinyRace
  std::int64_t ClassType = 0;   // DestinyClass: 0 Titan, 1 Hunter, 2 Warlock
  std::int64_t GenderType = 0;  // DestinyGender
  std::string EmblemPath;
  std::string EmblemBackgroundPath;
  std::int64_t EmblemHash = 0;
  DestinyColor EmblemColor;
  std::int64_t BaseCharacterLevel = 0;
  double PercentToNextLevel = 0;
  std::int64_t TitleRecordHash = 0;
};
constexpr auto JsonFields(For<DestinyCharacterComponent> /*record*/) {
  using T = DestinyCharacterComponent;
  return Fields(
      Member<kind::Int64Text>("membershipId", &T::MembershipId), Member("membershipType", &T::MembershipType),
      Member<kind::Int64Text>("characterId", &T::CharacterId), Member("dateLastPlayed", &T::DateLastPlayed),
      Member<kind::Int64Text>("minutesPlayedThisSession", &T::MinutesPlayedThisSession),
      Member<kind::Int64Text>("minutesPlayedTotal", &T::MinutesPlayedTotal), Member("light", &T::Light),
      Member("stats", &T::Stats), Member("raceHash", &T::RaceHash), Member("genderHash", &T::GenderHash),
      Member("classHash", &T::ClassHash), Member("raceType", &T::RaceType),
      Member("classType", &T::ClassType), Member("genderType", &T::GenderType),
      Member("emblemPath", &T::EmblemPath), Member("emblemBackgroundPath", &T::EmblemBackgroundPath),
      Member("emblemHash", &T::EmblemHash), Member("emblemColor", &T::EmblemColor),
      Checked<kind::Object>("levelProgression"),  // DestinyProgression
      Member("baseCharacterLevel", &T::BaseCharacterLevel),
      Member("percentToNextLevel", &T::PercentToNextLevel), Member("titleRecordHash", &T::TitleRecordHash));
}

struct DictionaryComponentResponseOfint64AndDestinyCharacterComponent {
  // character id -> character; no map at all when the reply has no "data" (or null).
  std::optional<std::map<std::int64_t, DestinyCharacterComponent>> Data;
  std::int64_t Privacy = 0;  // ComponentPrivacySetting
  bool Disabled = false;
};
constexpr auto JsonFields(For<DictionaryComponentResponseOfint64AndDestinyCharacterComponent> /*record*/) {
  using T = DictionaryComponentResponseOfint64AndDestinyCharacterComponent;
  return Fields(Member("data", &T::Data), Member("privacy", &T::Privacy), Member("disabled", &T::Disabled));
}

// Only the characters component is read; every other component is checked to be an object.
struct DestinyProfileResponse {
  DictionaryComponentResponseOfint64AndDestinyCharacterComponent Characters;
};
constexpr auto JsonFields(For<DestinyProfileResponse> /*record*/) {
  using T = DestinyProfileResponse;
  using Component = kind::Object;
  return Fields(Checked<Component>("vendorReceipts"), Checked<Component>("profileInventory"),
                Checked<Component>("profileCurrencies"), Checked<Component>("profile"),
                Checked<Component>("platformSilver"), Checked<Component>("profileKiosks"),
                Checked<Component>("profilePlugSets"), Checked<Component>("profileProgression"),
                Checked<Component>("profilePresentationNodes"), Checked<Component>("profileRecords"),
                Checked<Component>("profileCollectibles"), Checked<Component>("profileTransitoryData"),
                Checked<Component>("metrics"), Checked<Component>("profileStringVariables"),
                Member("characters", &T::Characters), Checked<Component>("characterInventories"),
                Checked<Component>("characterEquipment"), Checked<Component>("characterProgressions"),
                Checked<Component>("characterRenderData"), Checked<Component>("characterActivities"),
                Checked<Component>("characterKiosks"), Checked<Component>("characterPlugSets"),
                // character id -> DestinyBaseItemComponentSetOfuint32
                Checked<kind::IntMap<kind::Object>>("characterUninstancedItemComponents"),
                Checked<Component>("characterPresentationNodes"), Checked<Component>("characterRecords"),
                Checked<Component>("characterCollectibles"), Checked<Component>("characterStringVariables"),
                Checked<Component>("itemComponents"), Checked<Component>("characterCurrencyLookups"));
}

// ---- Definitions ------------------------------------------------------------------------------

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
  return Fields(Checked<kind::String>("description"), Member("name", &T::Name), Checked<kind::String>("icon"),
                Checked<kind::List<kind::Record<DestinyIconSequenceDefinition>>>("iconSequences"),
                Checked<kind::String>("highResIcon"), Member("hasIcon", &T::HasIcon));
}

struct DestinyActivityModeDefinition {
  DestinyDisplayPropertiesDefinition DisplayProperties;
  std::string PgcrImage;
  std::int64_t ModeType = 0;              // DestinyActivityModeType
  std::int64_t ActivityModeCategory = 0;  // DestinyActivityModeCategory
  bool IsTeamBased = false;
  bool IsAggregateMode = false;
  std::vector<std::int64_t> ParentHashes;
  std::string FriendlyName;
  std::map<std::int64_t, std::int64_t> ActivityModeMappings;  // activity hash -> DestinyActivityModeType
  bool Display = false;
  std::int64_t Order = 0;
  std::int64_t Hash = 0;
  std::int64_t Index = 0;
  bool Redacted = false;
};
constexpr auto JsonFields(For<DestinyActivityModeDefinition> /*record*/) {
  using T = DestinyActivityModeDefinition;
  return Fields(Member("displayProperties", &T::DisplayProperties), Member("pgcrImage", &T::PgcrImage),
                Member("modeType", &T::ModeType), Member("activityModeCategory", &T::ActivityModeCategory),
                Member("isTeamBased", &T::IsTeamBased), Member("isAggregateMode", &T::IsAggregateMode),
                Member("parentHashes", &T::ParentHashes), Member("friendlyName", &T::FriendlyName),
                Member("activityModeMappings", &T::ActivityModeMappings), Member("display", &T::Display),
                Member("order", &T::Order), Member("hash", &T::Hash), Member("index", &T::Index),
                Member("redacted", &T::Redacted));
}

// The activity table is large (thousands of entries); its texts and lists that nothing reads are
// checked without being stored.
struct DestinyActivityDefinition {
  DestinyDisplayPropertiesDefinition DisplayProperties;
  std::int64_t ReleaseTime = 0;
  std::int64_t ActivityLightLevel = 0;
  std::int64_t DestinationHash = 0;
  std::int64_t PlaceHash = 0;
  std::int64_t ActivityTypeHash = 0;
  std::int64_t Tier = 0;
  bool IsPlaylist = false;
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
