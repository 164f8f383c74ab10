// Golden frames: each case in testdata/ is a query and the web API's replies to it, written for
// the project. The plugin executable runs the query under the host simulator against the HTTPS
// double, and the "response" frame it answers must match the case's golden file, compared as
// readable JSON. QELMIRA_UPDATE_GOLDEN=1 rewrites the golden files instead.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tools/host-simulator/simulator.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCaseSuffix = ".case.json";

// One served reply of a case: a path, optionally only for one query parameter's value.
struct ServedReply {
  std::string path;
  std::string param;
  std::string value;
  testsupport::Reply reply;
};

struct Case {
  std::string query;  // the query's JSON body
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
  std::string queryType;  // the kind's; empty: the activities kind as before kinds had names
  std::int64_t intervalMs = 0;
  std::int64_t maxDataPoints = 0;
  std::vector<ServedReply> replies;
};

// Reads a case file:
//   {"query": {...}, "fromMs": N, "toMs": N,
//    "replies": [{"path": "...", "when": {"page": "0"}, "status": 200, "body": <JSON>}, ...]}
// and optionally "queryType", "intervalMs" and "maxDataPoints", as Grafana sends them beside the
// query's JSON.
// A reply's body is served as compact JSON; a body given as a string is served as that text.
backend::Result<Case> ReadCase(const fs::path& file) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (const auto error = parser.load(file.string()).get(root); error) {
    return backend::Fail(file.string() + ": " + simdjson::error_message(error));
  }
  Case read;
  simdjson::dom::element query;
  simdjson::dom::array replies;
  if (root["query"].get(query) || root["fromMs"].get(read.fromMs) || root["toMs"].get(read.toMs) ||
      root["replies"].get(replies)) {
    return backend::Fail(file.string() + ": needs \"query\", \"fromMs\", \"toMs\" and \"replies\"");
  }
  read.query = simdjson::minify(query);
  std::string_view queryType;
  const auto optional = [](simdjson::error_code error) { return error && error != simdjson::NO_SUCH_FIELD; };
  if (optional(root["queryType"].get(queryType)) || optional(root["intervalMs"].get(read.intervalMs)) ||
      optional(root["maxDataPoints"].get(read.maxDataPoints))) {
    return backend::Fail(file.string() +
                         ": \"queryType\" is a text, \"intervalMs\" and \"maxDataPoints\" numbers");
  }
  read.queryType = queryType;
  for (const simdjson::dom::element entry : replies) {
    ServedReply served;
    std::string_view path;
    simdjson::dom::element body;
    if (entry["path"].get(path) || entry["body"].get(body)) {
      return backend::Fail(file.string() + ": a reply needs \"path\" and \"body\"");
    }
    served.path = path;
    std::string_view text;
    served.reply.body = body.get(text) ? simdjson::minify(body) : std::string(text);
    std::int64_t status = 200;
    if (const auto given = entry["status"].get(status); given && given != simdjson::NO_SUCH_FIELD) {
      return backend::Fail(file.string() + ": a reply's \"status\" is a number");
    }
    served.reply.status = static_cast<int>(status);
    simdjson::dom::object when;
    if (!entry["when"].get(when)) {
      for (const auto field : when) {
        served.param = field.key;
        if (field.value.get(text)) return backend::Fail(file.string() + ": \"when\" holds texts");
        served.value = text;
      }
    }
    read.replies.push_back(std::move(served));
  }
  return read;
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(QELMIRA_TESTDATA_DIR)) {
    const std::string file = entry.path().filename().string();
    if (file.ends_with(kCaseSuffix)) names.push_back(file.substr(0, file.size() - kCaseSuffix.size()));
  }
  std::ranges::sort(names);
  return names;
}

class GoldenFrameTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenFrameTest, ResponseFrameMatchesTheGoldenFile) {
  const fs::path directory = QELMIRA_TESTDATA_DIR;
  auto read = ReadCase(directory / (GetParam() + std::string(kCaseSuffix)));
  ASSERT_TRUE(read.has_value()) << read.error().message;

  testsupport::HttpsDouble api;
  for (const auto& served : read->replies) {
    if (served.param.empty()) {
      api.Serve(served.path, served.reply);
    } else {
      api.ServeWhen(served.path, served.param, served.value, served.reply);
    }
  }
  auto host = testsupport::LaunchPlugin(testsupport::PluginEnvironmentFor(api));
  ASSERT_TRUE(host.has_value()) << host.error().message;

  hostsim::DataSource source;
  source.settings.decryptedSecureJsonData["apiKey"] = "golden-key";
  auto answers =
      (*host)->Connection().QueryData(source, {{.refId = "A",
                                                .queryType = read->queryType,
                                                .maxDataPoints = read->maxDataPoints,
                                                .interval = std::chrono::milliseconds(read->intervalMs),
                                                .timeRange = hostsim::RangeMs(read->fromMs, read->toMs),
                                                .json = read->query}});
  const auto stop = (*host)->Stop();
  EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe();
  ASSERT_TRUE(answers.has_value()) << answers.error().Describe();
  const auto& answer = (*answers)["A"];
  ASSERT_FALSE(answer.decoded.empty()) << answer.error;
  ASSERT_EQ(answer.fieldMetadata.size(), answer.decoded.size());
  // A kind of several frames has them one after another in its golden file.
  std::string frames;
  for (std::size_t i = 0; i < answer.decoded.size(); ++i) {
    ASSERT_TRUE(answer.decoded[i].has_value()) << answer.decoded[i].error().message;
    frames += testsupport::FrameJson(*answer.decoded[i], answer.fieldMetadata[i]);
  }
  testsupport::ExpectGolden(frames, directory / (GetParam() + ".frame.json"));
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenFrameTest, ::testing::ValuesIn(CaseNames()), [](const auto& info) {
  std::string name = info.param;
  std::ranges::replace(name, '-', '_');
  return name;
});

}  // namespace
