// A clan through the plugin executable: the host simulator asks roster, fireteams and
// clan-members of the API double's generated clan (tools/api-double, --clan-members).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "models/groups.h"
#include "tests/support/double_process.h"
#include "tests/support/frames.h"
#include "tests/support/plugin_host.h"
#include "tests/support/replies.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Column;

// Used on both sides of each comparison: the double is started with this count, and the tests
// build or count what they expect from it. With pages of 6, 15 members come as 6, 6 and 3, so a
// count below 13 would no longer need a third page.
constexpr int kMembers = 15;

// The API double as a child process serving a clan of kMembers members over three pages, twenty
// games a character, ended with the test.
class ClanDouble {
 public:
  bool Ok() const { return process_.Ok(); }
  // Both origins point at the one double. Its certificate comes from its own CA, so the plugin
  // process has to be given that CA file for its TLS connections to be accepted.
  testsupport::Environment PluginEnvironment() const {
    return {{"QELMIRA_API_ORIGIN", process_.Origin()},
            {"QELMIRA_SEARCH_ORIGIN", process_.Origin()},
            {"SSL_CERT_FILE", process_.CaFile().string()}};
  }

 private:
  // The process ID in the CA file's name keeps test processes running side by side from
  // overwriting each other's file.
  testsupport::DoubleProcess process_{QELMIRA_API_DOUBLE_PATH,
                                      std::filesystem::path(QELMIRA_TEST_BINARY_DIR) /
                                          ("clan-double-ca-" + std::to_string(getpid()) + ".pem"),
                                      {"--clan-members", std::to_string(kMembers), "--clan-page-size", "6",
                                       "--activities", "20", "--weeks", "2"}};
};

class ClanIntegrationTest : public testsupport::PluginHostTest {
 protected:
  void SetUp() override {
    // A fatal failure here returns before the plugin is launched, and GoogleTest then skips the
    // test body.
    ASSERT_TRUE(api_.Ok());
    LaunchWith(api_.PluginEnvironment());
    source_.settings.decryptedSecureJsonData["apiKey"] = "clan-key";
  }

  // The whole span the double spreads its games over.
  static backend::DataQuery ClanQuery(std::string queryType) {
    // Answers are looked up by this ref ID. The range is in milliseconds: 4'000'000'000 s becomes
    // 4'000'000'000'000, which needs 64 bits.
    return {.refId = "A",
            .queryType = std::move(queryType),
            .timeRange = hostsim::RangeMs(0, std::int64_t{4'000'000'000} * 1000),
            .json = R"({"clan":{"groupId":"4107001"}})"};
  }

  ClanDouble api_;
  hostsim::DataSource source_;
};

TEST_F(ClanIntegrationTest, ARosterQueryAnswersEveryPublicMemberAndNamesThePrivateOnes) {
  // Built in this process, apart from the double's own clan. The names below match only while both
  // give the same members for the same count.
  const replies::Clan clan = replies::GenerateClan({.members = kMembers});
  std::set<std::string> publicNames;
  std::vector<std::string> privateNames;
  for (const auto& member : clan.members) {
    // The card goes through the models' own naming function, so the expected names follow its
    // format. A member without a global name gets no code at all, rather than a code of 0.
    const models::GroupUserInfoCard card{
        .MembershipType = member.listed.membershipType,
        .MembershipId = 0,
        .DisplayName = member.listed.displayName,
        .BungieGlobalDisplayName = member.listed.bungieName,
        .BungieGlobalDisplayNameCode = member.listed.bungieName.empty()
                                           ? std::nullopt
                                           : std::optional<std::int64_t>(member.listed.bungieNameCode)};
    // The arms of the conditional below must agree in type: push_back returns void, so the result
    // of insert is cast to void.
    const std::string name = models::MemberName(card);
    (member.privateHistory ? privateNames.push_back(name) : (void)publicNames.insert(name));
  }
  // With no private member, the loop over the warning's names would pass without checking
  // anything.
  ASSERT_FALSE(privateNames.empty());

  auto answers = host_->Connection().QueryData(source_, {ClanQuery("")});
  ASSERT_TRUE(answers.has_value()) << answers.error().Describe();
  const auto& answer = (*answers)["A"];
  ASSERT_EQ(answer.decoded.size(), 1U) << answer.error;
  ASSERT_TRUE(answer.decoded[0].has_value()) << answer.decoded[0].error().message;
  const auto members = Column<std::string>(*answer.decoded[0], "Member");
  ASSERT_FALSE(members.empty());
  // A set, since a member can fill several rows. Equality fails both for a missing public member
  // and for a private one that got a row.
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), publicNames);
  // Games in fireteams name the others.
  const auto playedWith = Column<std::string>(*answer.decoded[0], "Played with");
  EXPECT_TRUE(std::ranges::any_of(playedWith, [](const std::string& cell) { return !cell.empty(); }));
  // Games without companions leave the cell empty; requiring both kinds catches a column that is
  // filled, or blank, in every row.
  EXPECT_TRUE(std::ranges::any_of(playedWith, [](const std::string& cell) { return cell.empty(); }));

  // The frame's meta carries the one warning, naming every private member.
  const std::string& frame = answer.frames[0];
  // Matched against the frame's raw JSON, so the order of the notice's keys and their spacing
  // matter here.
  EXPECT_THAT(frame, HasSubstr(R"("notices":[{"severity":"warning","text":"Members left out: )"));
  for (const auto& name : privateNames) EXPECT_THAT(frame, HasSubstr(name + " (history is private)"));
}

TEST_F(ClanIntegrationTest, FireteamsAndTheMembersListComeFromTheSameClan) {
  auto answers = host_->Connection().QueryData(source_, {ClanQuery("fireteams")});
  ASSERT_TRUE(answers.has_value()) << answers.error().Describe();
  const auto& answer = (*answers)["A"];
  // Frame 0 holds the nodes and frame 1 the edges between them.
  ASSERT_EQ(answer.decoded.size(), 2U) << answer.error;
  ASSERT_TRUE(answer.decoded[0].has_value() && answer.decoded[1].has_value());
  const auto nodes = Column<std::string>(*answer.decoded[0], "id");
  const std::set<std::string> known(nodes.begin(), nodes.end());
  // A repeated node ID would collapse in the set and make it smaller than the column.
  EXPECT_EQ(known.size(), nodes.size());
  const auto sources = Column<std::string>(*answer.decoded[1], "source");
  const auto targets = Column<std::string>(*answer.decoded[1], "target");
  ASSERT_FALSE(sources.empty());
  // Each edge must join two listed nodes; an end that is no node's ID fails with both ends
  // printed.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_TRUE(known.contains(sources[i]) && known.contains(targets[i])) << sources[i] << " " << targets[i];
  }
  EXPECT_THAT(answer.frames[0], HasSubstr(R"("preferredVisualisationType":"nodeGraph")"));

  auto listed = host_->Connection().CallResource(
      source_, {.path = "clan-members", .method = "POST", .body = R"({"groupId":"4107001"})"});
  ASSERT_TRUE(listed.has_value()) << listed.error().Describe();
  EXPECT_EQ(listed->status, 200);
  // Counts opening braces instead of parsing: one flat object per member gives 15, private members
  // included. A wrapping or nested object would change the count.
  EXPECT_EQ(std::ranges::count(listed->body, '{'), kMembers);

  // A group the double does not serve fails only its own query: the call succeeds, and the error
  // and status 400 sit in answer B.
  auto unknown = host_->Connection().QueryData(
      source_,
      {{.refId = "B", .timeRange = hostsim::RangeMs(0, 1000), .json = R"({"clan":{"groupId":"9"}})"}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_THAT((*unknown)["B"].error, ::testing::StartsWith("GroupNotFound: "));
  EXPECT_EQ((*unknown)["B"].status, 400);
}

}  // namespace
