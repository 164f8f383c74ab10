#pragma once

// The plugin executable asked for activity histories by the host simulator, against the HTTPS
// double: the double's replies (definitions and pages of one-minute activities), data sources,
// the query of one character and what its reply holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/https_double.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace testsupport::history {

inline constexpr std::int64_t kNewest = 1'760'000'000;

// The activity history of character `character` of the one profile the queries name.
inline std::string CharacterPath(std::string_view character) {
  return "/Platform/Destiny2/3/Account/46/Character/" + std::string(character) + "/Stats/Activities/";
}

inline std::string ModelFor(std::string_view character) {
  return R"({"characters":[")" + std::string(character) +
         R"("],"profile":{"membershipType":3,"membershipId":"46"}})";
}

// `count` activities one minute apart from `first` minutes before kNewest.
inline std::string PageOf(int first, int count) {
  return replies::PageAt(replies::MinutesApart(kNewest, first, count),
                         {.referenceId = 1,
                          .directorActivityHash = 2,
                          .mode = 5,
                          .duration = replies::StatValue{.value = 60, .display = "d"},
                          .timePlayed = replies::StatValue{.value = 1, .display = "1m 0s"},
                          .completed = replies::StatValue{.value = 1, .display = "Yes"}});
}

// The manifest and both definition tables.
inline void ServeDefinitions(HttpsDouble& api) {
  api.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
  api.Serve(replies::kActivityTablePath,
            {.body = replies::ActivityTable({{1, "Activity"}, {2, "Playlist"}})});
  api.Serve(replies::kModeTablePath, {.body = replies::ModeTable({{100, 5, "Crucible"}})});
}

// A history of `pages` full pages of 250 and a last one of `rest`, then the empty page.
inline void ServeHistory(HttpsDouble& api, std::string_view character, int pages, int rest) {
  const std::string path = CharacterPath(character);
  for (int page = 0; page <= pages + 1; ++page) {
    const int count = page < pages ? 250 : page == pages ? rest : 0;
    api.ServeWhen(path, "page", std::to_string(page), {.body = PageOf(page * 250, count)});
  }
}

inline hostsim::DataSource Source(std::int64_t id, const std::string& jsonData, const std::string& uid = {}) {
  hostsim::DataSource source;
  source.settings.id = id;
  source.settings.uid = uid;
  source.settings.jsonData = jsonData;
  source.settings.decryptedSecureJsonData["apiKey"] = "k";
  return source;
}

// The one query of a call for `character`, over the range [from, to] in Unix seconds.
inline hostsim::DataReply Query(hostsim::HostConnection& connection, const hostsim::DataSource& source,
                                std::string_view character = "7", std::int64_t from = 0,
                                std::int64_t to = kNewest) {
  auto reply = connection.QueryData(
      source,
      {{.refId = "A", .timeRange = hostsim::RangeMs(from * 1000, to * 1000), .json = ModelFor(character)}});
  EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
  return reply ? (*reply)["A"] : hostsim::DataReply{};
}

inline std::size_t Rows(const hostsim::DataReply& reply) {
  if (reply.decoded.size() != 1 || !reply.decoded[0]) return 0;
  return reply.decoded[0]->Rows().value_or(0);
}

// The same rows as `walked`, field by field, and no error.
inline void ExpectSameRows(const hostsim::DataReply& reply, const hostsim::DataReply& walked) {
  EXPECT_EQ(reply.error, "");
  ASSERT_EQ(reply.decoded.size(), 1U);
  ASSERT_EQ(walked.decoded.size(), 1U);
  ASSERT_TRUE(reply.decoded[0] && walked.decoded[0]);
  const auto& fields = reply.decoded[0]->fields;
  const auto& expected = walked.decoded[0]->fields;
  ASSERT_EQ(fields.size(), expected.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_TRUE(fields[i].values == expected[i].values) << fields[i].name;
  }
}

// How many lines of a plugin's log hold `text`.
inline std::size_t LinesWith(const std::string& log, std::string_view text) {
  std::size_t lines = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++lines;
  return lines;
}

}  // namespace testsupport::history
