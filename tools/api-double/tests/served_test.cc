// The double's executable serving a clan, read by the plugin's own web API client: the routes,
// their escaping, the privacy failure and the play control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/bungieApi/bungieApi.h"
#include "tests/support/double_process.h"

namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

// The double as a child process, read through the plugin's own client.
class ServedDouble {
 public:
  // The process id in the certificate's file name keeps test processes running at the same time
  // from overwriting each other's file.
  explicit ServedDouble(const std::vector<std::string>& options)
      : process_(QELMIRA_API_DOUBLE_PATH,
                 std::filesystem::path(QELMIRA_TEST_DIR) / ("double-ca-" + std::to_string(getpid()) + ".pem"),
                 options) {}

  bool Ok() const { return process_.Ok(); }
  const std::string& Origin() const { return process_.Origin(); }

  // SSL_CERT_FILE makes OpenSSL accept the double's own certificate authority, so it is set before
  // the client is built. The variable belongs to the whole process and outlives this object; the
  // latest call decides its value.
  bungieApi::BungieAPI Client() const {
    setenv("SSL_CERT_FILE", process_.CaFile().c_str(), 1);
    return bungieApi::BungieAPI("double-test", bungieApi::ClientOptions{.apiOrigin = Origin()});
  }

 private:
  testsupport::DoubleProcess process_;
};

constexpr std::string_view kGroupId = "4107001";

// Follows HasMore and leaves in pages the number of the last page asked for. At most nine pages
// are read, after which pages is 10. A failed request is recorded as a test failure and ends the
// loop with the members read so far.
std::vector<models::GroupMember> AllMembers(const bungieApi::BungieAPI& client, int& pages) {
  std::vector<models::GroupMember> members;
  for (pages = 1; pages < 10; ++pages) {
    auto page = client.RequestGroupMembers(backend::Context{}, kGroupId, pages);
    EXPECT_TRUE(page) << page.error().message;
    if (!page) break;
    members.insert(members.end(), page->Results.begin(), page->Results.end());
    if (!page->HasMore) break;
  }
  return members;
}

TEST(ServedClan, TheClientReadsTheWholeClanThroughTheDouble) {
  ServedDouble served({"--clan-members", "8", "--clan-page-size", "3", "--activities", "4"});
  ASSERT_TRUE(served.Ok());
  const bungieApi::BungieAPI client = served.Client();
  const backend::Context context;

  int pages = 0;
  const auto members = AllMembers(client, pages);
  EXPECT_THAT(members, SizeIs(8));
  // Eight members at three a page come as 3, 3 and 2, and the third page ends the loop.
  EXPECT_EQ(pages, 3);

  auto group = client.RequestGroupByName(context, "Qelmira Vanguard");
  ASSERT_TRUE(group) << group.error().message;
  EXPECT_EQ(group->Detail.GroupId, 4107001);
  EXPECT_EQ(group->Detail.ClanInfo.ClanCallsign, "QLM");
  EXPECT_EQ(group->Detail.MemberCount, 8);
  // The slash and question mark must be escaped by the client and unescaped by the double. Sent
  // raw, they would split the path or start a query, and the request would not arrive as a name
  // search that finds nothing.
  auto unknownName = client.RequestGroupByName(context, "Qelmira/Vanguard?");
  ASSERT_FALSE(unknownName);
  EXPECT_TRUE(bungieApi::IsNoSuchGroup(unknownName.error())) << unknownName.error().message;
  auto unknownGroup = client.RequestGroupMembers(context, "1", 1);
  ASSERT_FALSE(unknownGroup);
  EXPECT_TRUE(bungieApi::IsNoSuchGroup(unknownGroup.error())) << unknownGroup.error().message;

  int privateMembers = 0;
  for (const auto& member : members) {
    const std::string id = std::to_string(member.DestinyUserInfo.MembershipId);
    auto clans = client.RequestGroupsForMember(context, 3, id);
    ASSERT_TRUE(clans) << clans.error().message;
    ASSERT_THAT(clans->Results, SizeIs(1));
    EXPECT_EQ(clans->Results[0].Group.GroupId, 4107001);

    auto characters = client.RequestCharacterDescriptions(context, 3, id);
    ASSERT_TRUE(characters) << characters.error().message;
    ASSERT_THAT(*characters, SizeIs(3));
    auto page = client.RequestCharacterActivityHistory(context, 3, id, characters->front().CharacterId, 0, 0);
    // Only a private history may fail here, and the client must put the API's error status at the
    // start of its message.
    if (!page) {
      ++privateMembers;
      EXPECT_THAT(page.error().message, StartsWith("DestinyPrivacyRestriction: "));
    }
  }
  // One member in seven is private, so a clan of eight has one.
  EXPECT_EQ(privateMembers, 1);
}

TEST(ServedClan, PlayChangesTheStatusTimeOfThoseWhoPlayed) {
  ServedDouble served({"--clan-members", "6", "--activities", "2"});
  ASSERT_TRUE(served.Ok());
  const bungieApi::BungieAPI client = served.Client();
  int pages = 0;
  const auto before = AllMembers(client, pages);
  // Taken before the play request and in whole seconds, as the status times are, so a new status
  // time can equal it but not precede it.
  const std::int64_t asked =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The play control is no part of the real API, so it is reached through the client's general Get
  // with a full address.
  auto played = client.Get(backend::Context{}, served.Origin() + "/double/clan/play",
                           bungieApi::Parameters{{"members", {"2"}}});
  ASSERT_TRUE(played) << played.error().message;
  const auto after = AllMembers(client, pages);
  // The two lists are compared by position below, so a difference in length has to stop the test
  // first.
  ASSERT_EQ(after.size(), before.size());
  int changed = 0;
  for (std::size_t m = 0; m < after.size(); ++m) {
    if (after[m].LastOnlineStatusChange == before[m].LastOnlineStatusChange) continue;
    ++changed;
    EXPECT_GE(after[m].LastOnlineStatusChange.value_or(0), asked);
    // The control's answer names the members who played, which ties each changed status to this
    // request.
    EXPECT_THAT(*played, ::testing::HasSubstr(std::to_string(after[m].DestinyUserInfo.MembershipId)));
  }
  EXPECT_EQ(changed, 2);
}

}  // namespace
