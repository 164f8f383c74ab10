#pragma once

// Profile records: the profile reply, its profile component and its characters component.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/describe.h"
#include "models/groups.h"
#include "models/instant.h"

namespace models {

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

// The character's stats and emblem paths, which nothing reads, are checked without being stored.
struct DestinyCharacterComponent {
  std::int64_t MembershipId = 0;
  std::int64_t MembershipType = 0;  // BungieMembershipType
  std::int64_t CharacterId = 0;
  std::optional<Instant> DateLastPlayed;  // none when the reply leaves it out
  std::int64_t MinutesPlayedThisSession = 0;
  std::int64_t MinutesPlayedTotal = 0;
  std::int64_t Light = 0;
  std::int64_t RaceHash = 0;
  std::int64_t GenderHash = 0;
  std::int64_t ClassHash = 0;
  std::int64_t RaceType = 0;    // DestinyRace
  std::int64_t ClassType = 0;   // DestinyClass: 0 Titan, 1 Hunter, 2 Warlock
  std::int64_t GenderType = 0;  // DestinyGender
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
      Member<kind::Int64Text>("characterId", &T::CharacterId),
      Member<kind::Nullable<kind::Time>>("dateLastPlayed", &T::DateLastPlayed),
      Member<kind::Int64Text>("minutesPlayedThisSession", &T::MinutesPlayedThisSession),
      Member<kind::Int64Text>("minutesPlayedTotal", &T::MinutesPlayedTotal), Member("light", &T::Light),
      Checked<kind::IntMap<kind::Int64>>("stats"),  // stat hash -> value
      Member("raceHash", &T::RaceHash), Member("genderHash", &T::GenderHash),
      Member("classHash", &T::ClassHash), Member("raceType", &T::RaceType),
      Member("classType", &T::ClassType), Member("genderType", &T::GenderType),
      Checked<kind::String>("emblemPath"), Checked<kind::String>("emblemBackgroundPath"),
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

// The profile component (100): whose profile it is. Its userInfo is a UserInfoCard, which the
// group's card describes as well (the card's LastSeen members are a group's alone).
struct DestinyProfileComponent {
  GroupUserInfoCard UserInfo;
  std::optional<Instant> DateLastPlayed;
};
constexpr auto JsonFields(For<DestinyProfileComponent> /*record*/) {
  using T = DestinyProfileComponent;
  return Fields(Member("userInfo", &T::UserInfo),
                Member<kind::Nullable<kind::Time>>("dateLastPlayed", &T::DateLastPlayed),
                Checked<kind::Int64>("versionsOwned"), Checked<kind::List<kind::Int64Text>>("characterIds"),
                Checked<kind::List<kind::Int64>>("seasonHashes"), Checked<kind::Int64>("currentSeasonHash"));
}

struct SingleComponentResponseOfDestinyProfileComponent {
  std::optional<DestinyProfileComponent> Data;  // none when the reply has no "data" (or null)
  std::int64_t Privacy = 0;                     // ComponentPrivacySetting
  bool Disabled = false;
};
constexpr auto JsonFields(For<SingleComponentResponseOfDestinyProfileComponent> /*record*/) {
  using T = SingleComponentResponseOfDestinyProfileComponent;
  return Fields(Member("data", &T::Data), Member("privacy", &T::Privacy), Member("disabled", &T::Disabled));
}

// Only the profile and characters components are read; every other component is checked to be
// an object.
struct DestinyProfileResponse {
  SingleComponentResponseOfDestinyProfileComponent Profile;
  DictionaryComponentResponseOfint64AndDestinyCharacterComponent Characters;
};
constexpr auto JsonFields(For<DestinyProfileResponse> /*record*/) {
  using T = DestinyProfileResponse;
  using Component = kind::Object;
  return Fields(Checked<Component>("vendorReceipts"), Checked<Component>("profileInventory"),
                Checked<Component>("profileCurrencies"), Member("profile", &T::Profile),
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

}  // namespace models
