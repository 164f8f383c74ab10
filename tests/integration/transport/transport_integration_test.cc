// The plugin executable under the host simulator against the HTTPS double, for what the web API
// client does with hostile or unusual replies: decompression bombs, non-JSON error replies,
// ill-formed text, and many dashboards loading at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kApiKey = "transport-key-5d1c";
constexpr const char* kProbePath = "/Platform/Destiny2/2/Profile/4611686018522648296/";
constexpr std::int64_t kFromMs = 1'700'000'000'000;
constexpr std::int64_t kToMs = 1'800'000'000'000;
constexpr std::uint64_t kMebibyte = 1ULL << 20;

std::string HistoryPath(const std::string& membershipId, const std::string& characterId) {
  return "/Platform/Destiny2/3/Account/" + membershipId + "/Character/" + characterId + "/Stats/Activities/";
}

std::string Model(const std::string& membershipId, const std::string& characters) {
  return R"({"characters":[)" + characters + R"(],"profile":{"membershipType":3,"membershipId":")" +
         membershipId + R"("}})";
}

// A gzip member of `mebibytes` MiB of zeros, made without compressing them all: one MiB
// compressed up to a full flush (which resets the compressor) is the same bytes each time, so it
// is repeated, then closed by an empty final block and a trailer computed with crc32_combine.
std::string GzipOfZeros(std::uint64_t mebibytes) {
  const std::string zeros(kMebibyte, '\0');
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const auto flushChunk = [&] {
    std::string out(kMebibyte / 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FULL_FLUSH);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  std::string gzip = flushChunk();  // the gzip header, then the first MiB
  const std::string chunk = flushChunk();
  deflateEnd(&stream);
  gzip.reserve(gzip.size() + (chunk.size() * mebibytes) + 10);
  for (std::uint64_t i = 1; i < mebibytes; ++i) gzip += chunk;
  gzip += std::string("\x03\x00", 2);  // a final, empty block of fixed codes
  const uLong crcOfChunk =
      crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = crcOfChunk;
  for (std::uint64_t i = 1; i < mebibytes; ++i)
    crc = crc32_combine(crc, crcOfChunk, static_cast<z_off_t>(kMebibyte));
  const std::uint64_t size = mebibytes * kMebibyte;
  for (const std::uint64_t word : {static_cast<std::uint64_t>(crc), size}) {
    for (int byte = 0; byte < 4; ++byte) gzip += static_cast<char>((word >> (8 * byte)) & 0xFFU);
  }
  return gzip;
}

std::string Gzip(const std::string& data) {
  uLongf bound = compressBound(static_cast<uLong>(data.size())) + 32;
  std::string out(bound, '\0');
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// The most resident memory the process has had, in MiB (VmHWM).
long PeakRssMebibytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

class TransportTest : public testsupport::PluginHostTest {
 protected:
  void Launch(std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto environment = testsupport::PluginEnvironmentFor(api_);
    for (auto& variable : extra) environment.push_back(std::move(variable));
    LaunchWith(std::move(environment));
  }

  static hostsim::DataSource WithKey(std::int64_t id = 1) {
    hostsim::DataSource source;
    source.settings.id = id;
    source.settings.decryptedSecureJsonData["apiKey"] = kApiKey;
    return source;
  }

  backend::CheckHealthResult Health() {
    auto reply = host_->Connection().CheckHealth(WithKey());
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    return reply.value_or(backend::CheckHealthResult{});
  }

  hostsim::QueryReply Query(const std::string& json, std::int64_t dataSource = 1) {
    auto reply = host_->Connection().QueryData(
        WithKey(dataSource), {{.refId = "A", .timeRange = hostsim::RangeMs(kFromMs, kToMs), .json = json}});
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    return reply.value_or(hostsim::QueryReply{});
  }

  void ServeDefinitions(const std::vector<replies::ActivityRow>& activities) {
    api_.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
    api_.Serve(replies::kActivityTablePath, {.body = replies::ActivityTable(activities)});
    api_.Serve(replies::kModeTablePath, {.body = replies::ModeTable({{7, 5, "Crucible"}})});
  }

  testsupport::HttpsDouble api_;
};

template <class T>
std::vector<T> Column(const hostsim::DataReply& reply, const std::string& name) {
  if (reply.decoded.size() != 1 || !reply.decoded[0]) {
    ADD_FAILURE() << "expected one frame: " << reply.error;
    return {};
  }
  for (const auto& field : reply.decoded[0]->fields) {
    if (field.name == name) return std::get<std::vector<T>>(field.values);
  }
  ADD_FAILURE() << "no field " << name;
  return {};
}

// ---- Bounded bodies ---------------------------------------------------------------------------

struct Bomb {
  std::string name;
  std::function<std::string()> body;
  std::string contentEncoding;
};

class Bombs : public TransportTest, public ::testing::WithParamInterface<Bomb> {};

TEST_P(Bombs, FailAtTheCapWithMemoryNearIt) {
  const std::string body = GetParam().body();
  api_.Serve(kProbePath, {.body = body, .contentEncoding = GetParam().contentEncoding});
  Launch();
  const auto health = Health();
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_THAT(health.message, HasSubstr("larger than the limit of 256 MB")) << health.message;
  const long peak = PeakRssMebibytes(host_->Process().Pid());
  std::printf("%s: %zu bytes on the wire; plugin peak RSS %ld MiB (cap 256 MiB)\n", GetParam().name.c_str(),
              body.size(), peak);
  RecordProperty("peak_rss_mib", static_cast<int>(peak));
  // Near the cap, far from the gigabytes the bombs inflate to: the buffer never grows past the cap.
  // A release build peaks at about cap + 25 MiB; under AddressSanitizer the buffers left behind by
  // growing stay in its quarantine, about one cap more.
  EXPECT_LT(peak, 256 * 2 + 160);

  // The process serves on.
  api_.Serve(kProbePath, {.body = replies::Envelope("{}")});
  EXPECT_EQ(Health().status, backend::HealthStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(
    Inflating, Bombs,
    ::testing::Values(Bomb{"double gzip, 1 GiB", [] { return Gzip(GzipOfZeros(1024)); }, "gzip, gzip"},
                      Bomb{"single gzip, 4 GiB", [] { return GzipOfZeros(4096); }, "gzip"}),
    [](const auto& info) { return info.index == 0 ? "DoubleGzip1GiB" : "SingleGzip4GiB"; });

TEST_F(TransportTest, TheCapIsSetByTheEnvironment) {
  api_.Serve(kProbePath, {.body = replies::Envelope(R"({"padding":")" + std::string(4096, 'x') + R"("})")});
  Launch({{"QELMIRA_MAX_REPLY_BYTES", "1024"}});
  const auto health = Health();
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_THAT(health.message, HasSubstr("larger than the limit of 1024 bytes"));
}

// ---- Errors that keep the HTTP status ---------------------------------------------------------

TEST_F(TransportTest, NonJsonErrorRepliesKeepTheirStatus) {
  api_.Serve(kProbePath,
             {.status = 503, .body = "<html>Service Unavailable</html>", .contentType = "text/html"});
  api_.Serve(
      HistoryPath("46", "11"),
      {.status = 429, .body = "Too many", .contentType = "text/plain", .headers = {{"Retry-After", "30"}}});
  ServeDefinitions({});
  Launch();
  EXPECT_EQ(Health().message, "Health check request failed: HTTP 503 Service Unavailable");
  auto answers = Query(Model("46", R"("11")"));
  EXPECT_EQ(answers["A"].error,
            "unable to get activity history: HTTP 429 Too Many Requests (retry after 30 s)");
  EXPECT_EQ(api_.RequestsTo(HistoryPath("46", "11")).size(), 1U);  // 30 s is past the 15 s a query waits
}

// ---- Ill-formed text --------------------------------------------------------------------------

TEST_F(TransportTest, IllFormedTextShowsAsReplacementCharacters) {
  ServeDefinitions({});
  // Written by hand: the reply builders escape what they quote, and these names must reach the
  // plugin as they stand.
  api_.Serve(replies::kActivityTablePath,
             {.body = "{\"10\":{\"displayProperties\":{\"name\":\"Vault\xFF of Glass\"}},"
                      R"("20":{"displayProperties":{"name":"\ud83d Gambit"}}})"});
  api_.ServeWhen(HistoryPath("46", "11"), "page", "0",
                 {.body = replies::Page({{.period = replies::Rfc3339(1'750'000'000),
                                          .referenceId = 10,
                                          .directorActivityHash = 20,
                                          .instanceId = 1,
                                          .mode = 5,
                                          .duration = replies::StatValue{60, "1m"},
                                          .timePlayed = replies::StatValue{60, "1m\xC3"},
                                          .completed = replies::StatValue{1, "Yes"}}})});
  api_.ServeWhen(HistoryPath("46", "11"), "page", "1", {.body = replies::Page({})});
  Launch();
  auto answers = Query(Model("46", R"("11")"));
  ASSERT_EQ(answers["A"].error, "");
  EXPECT_THAT(Column<std::string>(answers["A"], "Activity"), ElementsAre("Vault\xEF\xBF\xBD of Glass"));
  EXPECT_THAT(Column<std::string>(answers["A"], "Director activity"), ElementsAre("\xEF\xBF\xBD Gambit"));
  EXPECT_THAT(Column<std::string>(answers["A"], "Time played"), ElementsAre("1m\xEF\xBF\xBD"));
}

// ---- Pacing -----------------------------------------------------------------------------------

// Ten dashboards of three characters each load at once; the double counts the requests of every
// one-second window.
TEST_F(TransportTest, TenDashboardsAtOnceStayAtTwentyRequestsASecond) {
  constexpr int kDashboards = 10;
  ServeDefinitions({{10, "Activity"}});
  std::int64_t instance = 1;
  for (int dashboard = 0; dashboard < kDashboards; ++dashboard) {
    const std::string member = std::to_string(100 + dashboard);
    api_.Serve("/Platform/Destiny2/3/Profile/" + member + "/",
               {.body = replies::Profile({{"11", 0}, {"12", 1}, {"13", 2}})});
    for (const std::string character : {"11", "12", "13"}) {
      // Two full pages and a short last one.
      for (int page = 0; page < 3; ++page) {
        std::vector<replies::Activity> activities;
        for (int i = 0; i < (page < 2 ? 250 : 2); ++i, ++instance) {
          activities.push_back({.period = replies::Rfc3339(1'750'000'000 - instance * 60),
                                .referenceId = 10,
                                .instanceId = instance,
                                .mode = 5});
        }
        api_.ServeWhen(HistoryPath(member, character), "page", std::to_string(page),
                       {.body = replies::Page(activities)});
      }
      api_.Serve(HistoryPath(member, character), {.body = replies::Page({})});  // pages asked past the end
    }
  }
  Launch();
  std::vector<std::future<hostsim::QueryReply>> dashboards;
  for (int dashboard = 0; dashboard < kDashboards; ++dashboard) {
    dashboards.push_back(std::async(std::launch::async, [this, dashboard] {
      return Query(Model(std::to_string(100 + dashboard), R"("11","12","13")"), 1 + dashboard);
    }));
  }
  for (auto& dashboard : dashboards) {
    auto answers = dashboard.get();
    EXPECT_EQ(answers["A"].error, "");
    EXPECT_EQ(Column<std::int64_t>(answers["A"], "PGCR ID").size(), 3U * 502U);
  }

  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (const auto& request : api_.Requests()) arrivals.push_back(request.arrived);
  std::ranges::sort(arrivals);
  std::size_t busiest = 0;
  for (std::size_t first = 0, last = 0; first < arrivals.size(); ++first) {
    while (last < arrivals.size() && arrivals[last] - arrivals[first] < std::chrono::seconds(1)) ++last;
    busiest = std::max(busiest, last - first);
  }
  std::printf("%zu requests; the busiest one-second window held %zu\n", arrivals.size(), busiest);
  EXPECT_GE(arrivals.size(), 100U);
  // The limiter lets 20 be sent in any window; the allowance it keeps beyond the window absorbs
  // the jitter between a sending and its arrival at the double.
  EXPECT_LE(busiest, 20U);
}

}  // namespace
