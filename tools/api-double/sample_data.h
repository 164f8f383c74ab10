#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sample data written for the project: one profile with three characters and a few hundred
// activities each, spread over the weeks before "now", plus the small definition tables that
// name their activities and modes. Generated the same way on every start.
namespace apidouble {

struct Character {
  std::string id;
  int classType = 0;
};

struct Activity {
  std::int64_t periodSeconds = 0;  // Unix seconds
  std::uint32_t referenceId = 0;
  std::uint32_t directorActivityHash = 0;
  std::int64_t instanceId = 0;
  int mode = 0;
  std::vector<int> modes;
  int durationSeconds = 0;
  int timePlayedSeconds = 0;
  bool completed = false;
  std::optional<bool> victory;  // set for competitive modes
};

struct Profile {
  int membershipType = 0;
  std::string membershipId;
  std::string displayName;
  std::vector<Character> characters;
};

struct Options {
  int activitiesPerCharacter = 300;
  int weeks = 6;
  int days = 0;  // when set, the histories span this many days instead of `weeks`
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// One page of a history (newest first), filtered by mode (0: every mode), in its envelope.
std::string HistoryPageBody(const std::vector<Activity>& history, int mode, int page, int count);

class Lcg;

// Games drawn from the sample activity table, the same seed giving the same games.
class GameGenerator {
 public:
  explicit GameGenerator(std::uint64_t seed);
  ~GameGenerator();
  Activity Next(std::int64_t period, std::int64_t instanceId);
  int Between(int low, int high);  // both included

 private:
  std::unique_ptr<Lcg> random_;
};

class SampleData {
 public:
  explicit SampleData(const Options& options);

  const Profile& DemoProfile() const { return profile_; }

  // Bodies of the web API's replies, each in its envelope.
  std::string ManifestBody() const;
  std::string ActivityDefinitionTable() const;
  std::string ActivityModeDefinitionTable() const;
  // The profile's characters component, with its profile component when asked, or the web API's
  // "account not found" reply.
  std::string ProfileBody(int membershipType, std::string_view membershipId,
                          bool withProfileComponent = false) const;
  // One page of a character's history, newest first, filtered by mode (0: every mode).
  std::string ActivityPageBody(std::string_view characterId, int mode, int page, int count) const;
  // The player-search service's answer for a name (case-insensitive substring match).
  std::string PlayerSearchBody(std::string_view name) const;

  static std::string MissingKeyBody();

  static constexpr std::string_view kActivityTablePath =
      "/common/destiny2_content/json/en/DestinyActivityDefinition-qelmira-sample.json";
  static constexpr std::string_view kModeTablePath =
      "/common/destiny2_content/json/en/DestinyActivityModeDefinition-qelmira-sample.json";

 private:
  Profile profile_;
  std::vector<std::vector<Activity>> histories_;  // per character, newest first
};

}  // namespace apidouble
