// The plugin executable, started as the host starts it, under faults of the web API (played by
// in-process HTTPS doubles) and bad input from the host. Every case also checks that the API key
// shows up nowhere the process writes or answers, and reaches no server but the web API.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/proto/pluginv2.grpc.pb.h"
#include "tests/hardening/reset_server.h"
#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The tests search for this as a substring of all that the process writes and answers, so it has
// to be text that cannot turn up there by chance.
constexpr std::string_view kApiKey = "hardening-key-Zq81xW";
// The path the health check requests. Tests put a fault here to make that check alone fail.
constexpr std::string_view kProbePath = "/Platform/Destiny2/2/Profile/4611686018522648296/";
constexpr std::string_view kProfilePath = "/Platform/Destiny2/3/Profile/46/";
// Type 3, ID 46 and character 7 here are the ones in kOneCharacterQuery, and kProfilePath uses the
// same profile. Change them together, or the plugin asks for paths the doubles do not serve.
constexpr std::string_view kHistoryPath = "/Platform/Destiny2/3/Account/46/Character/7/Stats/Activities/";
constexpr std::string_view kOneCharacterQuery =
    R"({"characters":["7"],"profile":{"membershipType":3,"membershipId":"46"}})";
constexpr std::string_view kCharactersBody = R"({"membershipType":3,"membershipId":"46"})";
// Compared byte for byte with the plugin's reply, inner spaces included.
constexpr std::string_view kNotFoundBody = R"({ "message": "resource not found" })";
constexpr std::string_view kUnexpectedBody = R"({ "message": "unexpected error" })";
// The plugin is expected to report such an envelope as its status, a colon and a space, then its
// message: "SystemDisabled: This system is ...".
const std::string kSystemDisabled =
    replies::Failure("SystemDisabled", "This system is temporarily disabled for maintenance.", 5);
const std::string kThrottled = replies::Failure("ThrottleLimitExceededMomentarily", "Slow down.", 36, 30);
constexpr std::int64_t kFromMs = 1'600'000'000'000;
constexpr std::int64_t kToMs = 1'700'000'000'000;

// A failure's cause without the request it names: a transport failure reads
// `Get "<url>": <what happened>`, and the URL differs from request to request.
std::string WithoutUrl(const std::string& cause) {
  // An envelope's own error, such as "SystemDisabled: ...", names no request and comes back
  // unchanged.
  if (!cause.starts_with("Get \"")) return cause;
  // The first quote, colon and space end the URL. In `Get "U": reset` they start at index 6, so
  // the cause is the text from index 9, "reset".
  const auto end = cause.find("\": ");
  return end == std::string::npos ? cause : cause.substr(end + 3);
}

// The defaults make a successful JSON reply. Tests that need a stall, compression or a cut
// connection set those members on the returned value.
testsupport::Reply Body(std::string body, int status = 200, std::string type = "application/json") {
  testsupport::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = std::move(type);
  return reply;
}

// The process's peak resident size (VmHWM), in bytes.
std::size_t PeakResidentBytes(pid_t pid) {
  // The line reads like "VmHWM:   2048 kB". Six characters of label are cut off, stoull skips the
  // blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  // Reached when the process is gone or its status has no such line.
  return 0;
}

// Fixture for one plugin process and the three servers around it. A test sets up the replies it
// needs, calls Launch, then talks to the plugin through Health, Query and Resource. These use
// host_, so they must come after Launch, and they also store each reply in answers_, which
// TearDown searches for the key. A call made directly on the connection is not stored.
class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/': one folder per test, not a parent left behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // For example, "EachHandlerAnswersWithItsOwnError/Throttled" becomes
    // "EachHandlerAnswersWithItsOwnError_Throttled".
    std::ranges::replace(name, '/', '_');
    // The process ID keeps test runs going on at the same time out of each other's folders.
    directory_ = std::filesystem::temp_directory_path() /
                 ("qelmira-hardening-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(directory_);
  }

  void TearDown() override {
    // Null when the test did not get as far as a successful launch. The checks on the servers
    // below still run then.
    if (host_) {
      // Stopping comes before the searches so that what the plugin writes while shutting down is
      // searched too.
      const auto stop = host_->Stop();
      EXPECT_TRUE(stop.exit.Clean()) << "the plugin ended " << stop.exit.Describe();
      ExpectNoKeyIn("standard error", host_->Process().Stderr());
      ExpectNoKeyIn("standard output", host_->Process().Stdout());
      if (host_->Connected()) {
        ExpectNoKeyIn("relayed standard output", host_->Connection().RelayedStdout());
        ExpectNoKeyIn("relayed standard error", host_->Connection().RelayedStderr());
      }
    }
    ExpectNoKeyIn("the replies", answers_.str());
    // The key goes to the web API alone: never to the search service or a redirect target on
    // another origin.
    for (const auto* server : {&search_, &elsewhere_}) {
      // Both ways a key could travel are checked, the header and the query string.
      for (const auto& request : server->Requests()) {
        EXPECT_FALSE(request.Header("x-api-key").has_value())
            << "key sent to " << server->Origin() << request.path;
        EXPECT_THAT(request.query, Not(HasSubstr(kApiKey)));
      }
    }
    // This also forbids requests without a key: a missing header reads as "" and fails. A keyless
    // health check must therefore be answered without asking the web API.
    for (const auto& request : api_.Requests()) {
      EXPECT_EQ(request.Header("x-api-key").value_or(""), kApiKey) << request.path;
    }
    // The trust bundle named by SSL_CERT_FILE lies in this folder, so the folder goes only after
    // the plugin has stopped.
    std::filesystem::remove_all(directory_);
  }

  static void ExpectNoKeyIn(std::string_view where, const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(kApiKey))) << "the API key appears in " << where;
  }

  // Starts the plugin with the web API at `apiOrigin` (the double by default), trusting the
  // doubles in `trusted`.
  void Launch(std::string apiOrigin = "", const std::vector<std::filesystem::path>& extraTrust = {}) {
    // SSL_CERT_FILE names a single file, so the certificates are joined into one. PEM files can
    // simply be appended to each other.
    const auto bundle = directory_ / "trusted.pem";
    std::ofstream out(bundle);
    for (const auto& file :
         std::vector<std::filesystem::path>{api_.CaFile(), search_.CaFile(), elsewhere_.CaFile()}) {
      out << std::ifstream(file).rdbuf();
    }
    for (const auto& file : extraTrust) out << std::ifstream(file).rdbuf();
    // Closing flushes the stream. The plugin must find the whole bundle on disk when it starts, or
    // the doubles' certificates would not verify.
    out.close();

    auto launched =
        testsupport::LaunchPlugin({{"QELMIRA_API_ORIGIN", apiOrigin.empty() ? api_.Origin() : apiOrigin},
                                   {"QELMIRA_SEARCH_ORIGIN", search_.Origin()},
                                   {"SSL_CERT_FILE", bundle.string()}});
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    host_ = std::move(*launched);
  }

  // A keyless source plus the key. The default IDs differ, 1 here and 2 for Keyless, so that the
  // plugin sees two separate data sources.
  static hostsim::DataSource Keyed(std::int64_t id = 1) {
    hostsim::DataSource source = Keyless(id);
    source.settings.decryptedSecureJsonData["apiKey"] = std::string(kApiKey);
    return source;
  }
  // The UID follows from the ID, for example "ds2", so a test that wants another data source only
  // has to pass another ID.
  static hostsim::DataSource Keyless(std::int64_t id = 2) {
    hostsim::DataSource source;
    source.settings.id = id;
    source.settings.uid = "ds" + std::to_string(id);
    return source;
  }

  // The calls, each reply kept for the search of the key.
  backend::CheckHealthResult Health(const hostsim::DataSource& source) {
    // An error here means that the call itself failed; an unhealthy data source still yields a
    // reply, with its status set to Error. The text after EXPECT_TRUE is evaluated only on
    // failure, so error() is not touched when there is a reply.
    auto reply = host_->Connection().CheckHealth(source);
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    // The failure is already recorded. An empty result lets the test go on to its own comparisons.
    if (!reply) return {};
    answers_ << reply->message << reply->jsonDetails << '\n';
    return *reply;
  }
  // Sends all the queries in one call and returns the answers by refId. A query that fails has its
  // error in its own answer, while a failed call fails the test. Tests that expect the call to be
  // refused use the connection directly.
  hostsim::QueryReply Query(const hostsim::DataSource& source,
                            const std::vector<backend::DataQuery>& queries) {
    auto reply = host_->Connection().QueryData(source, queries);
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    if (!reply) return {};
    for (const auto& [refId, answer] : *reply) {
      answers_ << refId << answer.error << '\n';
      // The frames are searched in their encoded form, as the host receives them.
      for (const auto& frame : answer.frames) answers_ << frame << '\n';
    }
    return *reply;
  }
  // Resource errors such as 404 and 500 are ordinary replies here, and the caller compares their
  // status. Only a failed call fails the test.
  hostsim::ResourceReply Resource(const hostsim::DataSource& source, std::string path, std::string body,
                                  std::string method = "POST") {
    auto reply = host_->Connection().CallResource(
        source,
        {.path = std::move(path), .method = std::move(method), .headers = {}, .body = std::move(body)});
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    if (!reply) return {};
    answers_ << reply->body << '\n';
    return *reply;
  }
  // Fills in just what the tests need; the query type, interval and maximum of data points keep
  // their defaults.
  static backend::DataQuery QueryOf(std::string refId, std::string json) {
    return {
        .refId = std::move(refId), .timeRange = hostsim::RangeMs(kFromMs, kToMs), .json = std::move(json)};
  }

  // A health check and a one-character query that both fail on the way to the web API: the
  // query's failure is the network's (502, downstream).
  std::pair<backend::CheckHealthResult, hostsim::DataReply> FailedHealthAndQuery() {
    const auto health = Health(Keyed());
    EXPECT_EQ(health.status, backend::HealthStatus::Error);
    EXPECT_THAT(health.message, StartsWith("Health check request failed: "));
    // `auto` takes a copy of the answer, which is needed because the map it comes from is a
    // temporary that ends with this statement. A reference would dangle.
    auto answer = Query(Keyed(), {QueryOf("A", std::string(kOneCharacterQuery))})["A"];
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.errorSource, "downstream");
    EXPECT_THAT(answer.error, StartsWith("unable to get activity history: "));
    return {health, std::move(answer)};
  }

  // The plugin still answers: a keyless health check, and a resource call that needs the web API.
  void ExpectStillServing() {
    // A source without a key is answered from its settings alone, so this shows that the process
    // is alive even when the web API is not.
    EXPECT_EQ(Health(Keyless(99)).message, "API key not configured");
    // Takes the place of any fault the test served at this path. It works only when the plugin was
    // launched against api_; tests with another API origin make just the keyless check.
    api_.Serve(std::string(kProfilePath),
               Body(replies::Envelope(R"({"characters":{"data":{"7":{"classType":1}}}})")));
    // ID 98 is used by no other call, so the result does not lean on what the plugin may keep for
    // the data source under test.
    const auto characters = Resource(Keyed(98), "list-characters", std::string(kCharactersBody));
    EXPECT_EQ(characters.status, 200);
    EXPECT_EQ(characters.body, R"([{"characterId":"7","description":"Hunter"}])");
    // The request's own log line is there to search: the collection of standard error works.
    EXPECT_TRUE(host_->Process().WaitForStderr("Requesting URL", std::chrono::seconds(10)));
  }

  // Holds the trust bundle, and is handed to the reset servers by the tests that use one.
  std::filesystem::path directory_;
  // Plays the web API, the one server that may see the key.
  testsupport::HttpsDouble api_;
  // Plays the profile search service, which must be reached without the key.
  testsupport::HttpsDouble search_;
  // Another origin for redirects to lead to, also without the key.
  testsupport::HttpsDouble elsewhere_;
  // Declared after the doubles, so it is destroyed before them and the plugin does not outlive the
  // servers it talks to.
  std::unique_ptr<hostsim::HostSimulator> host_;
  // Text of all replies got through the helpers, searched once in TearDown.
  std::ostringstream answers_;
};

// ---- Faults of the web API ----------------------------------------------------------------------

// Each fault served to the health check's profile request, to the activity history of a query
// and to the profile request of the character list: each handler answers in its own form, with
// the same cause where the cause is told.
struct Fault {
  std::string name;
  testsupport::Reply reply;
  std::string cause;  // the exact cause when it is ours to know; empty: the transport's or the reader's
  int status;         // of the query's answer, whose error source is "downstream"
};

// GoogleTest finds this through the argument's namespace and prints the case's name with it.
// Without it, it would print the bytes of the struct.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time, beside the one HardeningTest derives from.
class WebApiFaultTest : public HardeningTest, public ::testing::WithParamInterface<Fault> {};

// The health check's cause serves as the reference: it is compared with the exact text where the
// case gives one, and the query's cause must then equal it.
TEST_P(WebApiFaultTest, EachHandlerAnswersWithItsOwnError) {
  const Fault& fault = GetParam();
  api_.Serve(std::string(kProbePath), fault.reply);
  api_.Serve(std::string(kHistoryPath), fault.reply);
  Launch();

  const auto health = Health(Keyed());
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  ASSERT_THAT(health.message, StartsWith("Health check request failed: "));
  // The ASSERT above guarantees the prefix, so the substring cannot start beyond the end of the
  // message.
  const std::string cause = health.message.substr(std::string_view("Health check request failed: ").size());
  EXPECT_FALSE(cause.empty());
  if (!fault.cause.empty()) EXPECT_EQ(cause, fault.cause);

  const auto answer = Query(Keyed(), {QueryOf("A", std::string(kOneCharacterQuery))})["A"];
  EXPECT_EQ(answer.status, fault.status);
  EXPECT_EQ(answer.errorSource, "downstream");
  ASSERT_THAT(answer.error, StartsWith("unable to get activity history: "));
  // The two handlers request different paths, so a transport failure names different URLs. Only
  // what follows the URL can be equal.
  EXPECT_EQ(WithoutUrl(answer.error.substr(std::string_view("unable to get activity history: ").size())),
            WithoutUrl(cause));
  EXPECT_THAT(answer.frames, SizeIs(0));

  // This path is served only now, as the health check and the query do not use it.
  // ExpectStillServing later replaces the fault with a good reply.
  api_.Serve(std::string(kProfilePath), fault.reply);
  const auto characters = Resource(Keyed(), "list-characters", std::string(kCharactersBody));
  // Unlike the other two, the resource handler does not tell the cause: the caller gets a fixed
  // body, and the failure is looked for in the log.
  EXPECT_EQ(characters.status, 500);
  EXPECT_EQ(characters.body, kUnexpectedBody);
  EXPECT_TRUE(
      host_->Process().WaitForStderr("Error requesting character descriptions", std::chrono::seconds(10)));

  ExpectStillServing();
}

// The blanks are legal JSON whitespace inside an empty array, so the whole body would parse. The
// failure can thus come only from the cut, and the length gives the connection something to break
// off in.
testsupport::Reply CutShort() {
  auto reply = Body(replies::Envelope(R"({"activities":[)" + std::string(20000, ' ') + "]}"));
  reply.closeMidBody = true;
  return reply;
}

// The query's status depends on the fault: throttling keeps its 429, while the 503 replies, the
// cut body and the empty 200 all become 502. The names become part of the test names, so they must
// be made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, WebApiFaultTest,
    ::testing::Values(
        Fault{"BodyCutShort", CutShort(), "", 502},
        Fault{"HtmlErrorPage503",
              Body("<html><head><title>503</title></head><body>Down</body></html>", 503, "text/html"), "",
              502},
        Fault{"Maintenance", Body(kSystemDisabled, 503),
              "SystemDisabled: This system is temporarily disabled for maintenance.", 502},
        Fault{"Throttled", Body(kThrottled, 429), "ThrottleLimitExceededMomentarily: Slow down.", 429},
        Fault{"EmptyBody", Body("", 200), "", 502}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardeningTest, ConnectionResetMidBody) {
  hardening::ResetServer reset(directory_);
  ASSERT_TRUE(reset.Started());
  // Trusting the server's own certificate lets the TLS handshake succeed, so that the failure
  // comes from the reset and not from verification.
  Launch(reset.Origin(), {reset.CertFile()});

  const auto [health, answer] = FailedHealthAndQuery();
  // One request from the health check and one from the query, at the least; a repeated request is
  // allowed.
  EXPECT_GE(reset.Requests(), 2);
  EXPECT_THAT(reset.LastRequestHead(), HasSubstr(kApiKey))
      << "the reset server is the web API: it gets the key";
  // The full ExpectStillServing would not work here, since its character list would be requested
  // from the reset server.
  EXPECT_EQ(Health(Keyless()).message, "API key not configured");
}

TEST_F(HardeningTest, ServerThatNeverAnswersFailsAtTheTimeLimitWithoutHoldingUpOtherCalls) {
  auto stall = Body("");
  stall.stall = true;
  api_.Serve(std::string(kProbePath), stall);
  Launch();

  const auto started = Clock::now();
  // std::launch::async forces a thread of its own. A deferred call would start only at get(), and
  // nothing would be stalled in the meantime.
  auto stalled = std::async(std::launch::async, [&] { return Health(Keyed(1)); });
  // Gives the stalled check time to be under way before the other calls are made.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Meanwhile, other data sources and other calls of the same one are served.
  EXPECT_EQ(Health(Keyless(2)).message, "API key not configured");
  ExpectStillServing();
  // A wait of zero seconds only asks for the state: timeout means that the result is not there
  // yet.
  EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the stalled check is still waiting while the others were answered";

  // Blocks until the plugin gives up on the request.
  const auto health = stalled.get();
  const auto took = Clock::now() - started;
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_THAT(health.message, StartsWith("Health check request failed: "));
  // Loosely: the client's limit is 15 seconds.
  EXPECT_GE(took, std::chrono::seconds(14));
  // The upper bound is wide so that a slow machine passes, yet a check that goes on far beyond its
  // limit fails.
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(HardeningTest, EndlessRedirectsFailAtTheEleventh) {
  testsupport::Reply loop;
  loop.status = 302;
  // The redirect stays on the same origin, so the key must go along each time; TearDown checks it
  // on all of these requests.
  loop.location = api_.Origin() + std::string(kProbePath);
  api_.Serve(std::string(kProbePath), loop);
  Launch();

  const auto health = Health(Keyed());
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_THAT(health.message, StartsWith("Health check request failed: "));
  // The first request and the ten redirects followed; the eleventh is refused.
  EXPECT_THAT(api_.RequestsTo(std::string(kProbePath)), SizeIs(11));
  ExpectStillServing();
}

TEST_F(HardeningTest, RedirectToAnotherOriginDropsTheKey) {
  testsupport::Reply away;
  away.status = 302;
  away.location = elsewhere_.Origin() + "/moved/";
  api_.Serve(std::string(kProbePath), away);
  // An empty response in a successful envelope is enough for the health check to pass.
  elsewhere_.Serve("/moved/", Body(replies::Envelope("{}")));
  Launch();

  // This success can only come from the redirect's target, as the first server answers with
  // nothing but the redirect.
  EXPECT_EQ(Health(Keyed()).message, "Data source is working");
  EXPECT_THAT(elsewhere_.RequestsTo("/moved/"), SizeIs(1));  // and, checked on tear-down, without the key
}

TEST_F(HardeningTest, HundredMegabyteBodyIsHandledWithMemoryBoundedByTheBody) {
  constexpr std::size_t kBodyBytes = 100 * 1024 * 1024;
  const std::string head =
      R"({"ErrorCode":1,"ErrorStatus":"Success","Message":"Ok","Response":{},"Padding":")";
  std::string body = head;
  // The 2 leaves room for the closing quote and brace, so the body is exactly kBodyBytes,
  // 104857600 bytes. It is valid JSON, with nearly all of it in a member the health check does not
  // need.
  body.append(kBodyBytes - head.size() - 2, 'x');
  body += "\"}";
  // Sent compressed, so that the 15-second limit measures the plugin rather than the transfer of
  // 100 MB through TLS on a busy machine; the plugin still holds the whole body, inflated.
  auto reply = Body(std::move(body));
  reply.gzip = true;
  api_.Serve(std::string(kProbePath), std::move(reply));
  Launch();

  // A first call before measuring, so that memory taken to serve any call at all counts as
  // "before" and not towards the body.
  EXPECT_EQ(Health(Keyless()).message, "API key not configured");
  const auto before = PeakResidentBytes(host_->Process().Pid());
  EXPECT_EQ(Health(Keyed()).message, "Data source is working");
  // The peak of a running process can only rise, so the unsigned difference below does not wrap.
  const auto after = PeakResidentBytes(host_->Process().Pid());
  // Shifting right by 20 bits divides by 1048576. The properties go into GoogleTest's report,
  // where the figures can be followed between runs.
  RecordProperty("peak_before_mb", std::to_string(before >> 20));
  RecordProperty("peak_after_mb", std::to_string(after >> 20));
  std::printf("peak resident size: %zu MB before, %zu MB after a %zu MB body\n", before >> 20, after >> 20,
              kBodyBytes >> 20);
  // The body, its copy for parsing and the reader's own structures: a few times the body at most.
  EXPECT_LT(after - before, 6 * kBodyBytes);
  ExpectStillServing();
}

TEST_F(HardeningTest, CertificateThatDoesNotVerify) {
  // A server whose self-signed certificate the plugin is not told to trust (the doubles share one
  // CA, which it does trust).
  hardening::ResetServer untrusted(directory_);
  ASSERT_TRUE(untrusted.Started());
  // No extra trust is passed, which is the one difference in setup from ConnectionResetMidBody.
  Launch(untrusted.Origin());

  const auto health = Health(Keyed());
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_THAT(health.message, StartsWith("Health check request failed: "));
  EXPECT_EQ(untrusted.Requests(), 0)
      << "nothing, the key least of all, is sent before the certificate verifies";
  EXPECT_EQ(Health(Keyless()).message, "API key not configured");
}

TEST_F(HardeningTest, NameThatDoesNotResolve) {
  // The top-level domain "invalid" is reserved, so the lookup fails on whatever network the test
  // runs.
  Launch("https://nonexistent.invalid");

  const auto [health, answer] = FailedHealthAndQuery();
  // Both fail at the same step, so their causes must agree once the differing URLs are removed.
  EXPECT_EQ(WithoutUrl(answer.error.substr(std::string_view("unable to get activity history: ").size())),
            WithoutUrl(health.message.substr(std::string_view("Health check request failed: ").size())));
  // This resource turns the failure into an empty list with status 200, where list-characters
  // answers a failure with 500.
  const auto modes = Resource(Keyed(), "list-activity-modes", "");
  EXPECT_EQ(modes.status, 200);
  EXPECT_EQ(modes.body, "[]");
}

// ---- Bad input from the host --------------------------------------------------------------------

class HostInputTest : public HardeningTest {
 protected:
  // A raw connection for messages the simulator would not build.
  std::shared_ptr<grpc::Channel> Channel() {
    // Connects to the address the plugin announced at its start, so Launch must come first.
    return grpc::CreateChannel(host_->Announced().GrpcTarget(), grpc::InsecureChannelCredentials());
  }
};

// The same missing settings show up in two ways: queries and resource calls fail as gRPC calls,
// while the health check succeeds as a call and carries the error in its response.
TEST_F(HostInputTest, CallsWithoutContextOrSettings) {
  Launch();
  auto channel = Channel();
  auto data = pluginv2::Data::NewStub(channel);
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel);
  auto resource = pluginv2::Resource::NewStub(channel);

  // Has an organisation and a plugin ID but no data source settings, which the plugin must treat
  // like a context that is absent altogether.
  pluginv2::PluginContext contextWithoutSettings;
  contextWithoutSettings.set_orgid(1);
  contextWithoutSettings.set_pluginid("tarrowin-qelmira-datasource");
  for (const bool withContext : {false, true}) {
    SCOPED_TRACE(withContext ? "context without settings" : "no context");
    {
      pluginv2::QueryDataRequest request;
      if (withContext) *request.mutable_plugincontext() = contextWithoutSettings;
      auto* query = request.add_queries();
      query->set_refid("A");
      query->set_json(std::string(kOneCharacterQuery));
      pluginv2::QueryDataResponse response;
      // A ClientContext serves one call only, so each call gets its own.
      grpc::ClientContext context;
      const auto status = data->QueryData(&context, request, &response);
      EXPECT_FALSE(status.ok());
      EXPECT_THAT(status.error_message(), HasSubstr("data source instance settings cannot be nil"));
    }
    {
      pluginv2::CheckHealthRequest request;
      if (withContext) *request.mutable_plugincontext() = contextWithoutSettings;
      pluginv2::CheckHealthResponse response;
      grpc::ClientContext context;
      const auto status = diagnostics->CheckHealth(&context, request, &response);
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(response.status(), pluginv2::CheckHealthResponse::ERROR);
      EXPECT_EQ(response.message(), "data source instance settings cannot be nil");
    }
    {
      pluginv2::CallResourceRequest request;
      if (withContext) *request.mutable_plugincontext() = contextWithoutSettings;
      request.set_path("list-activity-modes");
      request.set_method("GET");
      grpc::ClientContext context;
      auto reader = resource->CallResource(&context, request);
      pluginv2::CallResourceResponse response;
      // Reads the stream to its end, as Finish gives the final status once there is nothing left
      // to read.
      while (reader->Read(&response)) {
      }
      const auto status = reader->Finish();
      EXPECT_FALSE(status.ok());
      EXPECT_THAT(status.error_message(), HasSubstr("data source instance settings cannot be nil"));
    }
  }
  ExpectStillServing();
}

TEST_F(HostInputTest, QueryOverTheMessageLimitIsRefusedAndThePluginServesOn) {
  Launch();
  // 16777217 bytes, one more than 16 MiB. The JSON alone is over the limit, whatever the rest of
  // the message adds.
  const std::string json = hostsim::PaddedQueryJson(16 * 1024 * 1024 + 1);
  ASSERT_EQ(json.size(), 16U * 1024 * 1024 + 1);
  // Called directly because the Query helper counts a refused call as a test failure.
  auto refused = host_->Connection().QueryData(Keyed(), {QueryOf("A", json)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error().Describe();
  ExpectStillServing();
}

TEST_F(HostInputTest, QueriesWithMembersOfTheWrongKind) {
  Launch();
  struct Case {
    std::string json;
    std::string error;  // the answer's start
  };
  // Two stages are told apart. Text that is malformed or has a member of the wrong kind fails
  // while being read; 3e0 is refused although its value is whole, and so is an integer beyond 64
  // bits. The last four read well, null counting as absent, and fail only because the profile is
  // missing or incomplete.
  const std::vector<Case> cases = {
      {R"({"characters":"7","profile":{"membershipType":3,"membershipId":"46"}})", "json unmarshal: "},
      {R"({"characters":[7],"profile":{"membershipType":3,"membershipId":"46"}})", "json unmarshal: "},
      {R"({"characters":[{}],"profile":{"membershipType":3,"membershipId":"46"}})", "json unmarshal: "},
      {R"({"profile":"3/46"})", "json unmarshal: "},
      {R"({"profile":[3,"46"]})", "json unmarshal: "},
      {R"({"profile":{"membershipType":"3","membershipId":"46"}})", "json unmarshal: "},
      {R"({"profile":{"membershipType":3.5,"membershipId":"46"}})", "json unmarshal: "},
      {R"({"profile":{"membershipType":3e0,"membershipId":"46"}})", "json unmarshal: "},
      {R"({"profile":{"membershipType":true,"membershipId":"46"}})", "json unmarshal: "},
      {R"({"profile":{"membershipType":3,"membershipId":46}})", "json unmarshal: "},
      {R"({"profile":{"membershipType":99999999999999999999,"membershipId":"46"}})", "json unmarshal: "},
      {R"({"profile":{"membershipType":3,"membershipId":"46"},"activityMode":"5"})", "json unmarshal: "},
      {R"({"profile":{"membershipType":3,"membershipId":"46"},"activityMode":1.5})", "json unmarshal: "},
      {R"({"profile":{"membershipType":3,"membershipId":"46"},"activityMode":{}})", "json unmarshal: "},
      {R"([{"profile":{"membershipType":3,"membershipId":"46"}}])", "json unmarshal: "},
      {R"("profile")", "json unmarshal: "},
      {"", "json unmarshal: "},
      {"{", "json unmarshal: "},
      {R"({"profile":{"membershipType":3,"membershipId":"46"}} trailing)", "json unmarshal: "},
      {std::string(5000, '[') + std::string(5000, ']'), "json unmarshal: "},
      // Ill-formed UTF-8 inside a string reads as U+FFFD, as in Go; outside one it is malformed JSON.
      {"{\"profile\":\xff\xfe}", "json unmarshal: "},
      {"null", "Query is invalid"},
      {R"({"profile":{"membershipType":0,"membershipId":"46"}})", "Query is invalid"},
      {R"({"profile":{"membershipType":3,"membershipId":""}})", "Query is invalid"},
      {R"({"profile":null,"characters":null,"activityMode":null})", "Query is invalid"},
  };
  // All cases travel in one call, and the refId "Q" plus the index leads from each answer back to
  // its case.
  std::vector<backend::DataQuery> specs;
  for (std::size_t i = 0; i < cases.size(); ++i)
    specs.push_back(QueryOf("Q" + std::to_string(i), cases[i].json));
  auto answers = Query(Keyed(), specs);
  // Checked first, because looking up a missing refId below would quietly add an empty answer.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& answer = answers["Q" + std::to_string(i)];
    SCOPED_TRACE(cases[i].json.substr(0, 80));
    EXPECT_THAT(answer.frames, SizeIs(0));
    EXPECT_EQ(answer.status, 400);
    EXPECT_THAT(answer.error, StartsWith(cases[i].error));
    EXPECT_FALSE(answer.error.empty());
  }
  EXPECT_THAT(api_.Requests(), SizeIs(0)) << "no bad query reaches the web API";
  ExpectStillServing();
}

TEST_F(HostInputTest, ResourcePathsAndBodiesOfOddShapes) {
  // The search text "a b/#" must arrive as one path segment: the blank as %20, the slash as %2F
  // and the hash as %23.
  search_.Serve("/players/0/a%20b%2F%23/", Body(R"([{"name":"a b/#"}])"));
  Launch();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;  // empty: not compared
  };
  // Paths are matched exactly: a leading or trailing slash, another case, a query string, dots, a
  // percent escape or a line feed each give 404. On a known path, a body that cannot be used gives
  // 500, and the cause is not told.
  const std::vector<Case> cases = {
      {"", "", 404, std::string(kNotFoundBody)},
      {"/", "", 404, std::string(kNotFoundBody)},
      {"/profile-search", R"({"query":"x"})", 404, std::string(kNotFoundBody)},
      {"profile-search/", R"({"query":"x"})", 404, std::string(kNotFoundBody)},
      {"Profile-Search", R"({"query":"x"})", 404, std::string(kNotFoundBody)},
      {"profile-search?query=x", "", 404, std::string(kNotFoundBody)},
      {"list-characters/../profile-search", "", 404, std::string(kNotFoundBody)},
      {"%6cist-activity-modes", "", 404, std::string(kNotFoundBody)},
      {"list-activity-modes\n", "", 404, std::string(kNotFoundBody)},
      {std::string(64 * 1024, 'p'), "", 404, std::string(kNotFoundBody)},
      {"profile-search", "", 500, std::string(kUnexpectedBody)},
      {"profile-search", "{", 500, std::string(kUnexpectedBody)},
      {"profile-search", R"({"query":7})", 500, std::string(kUnexpectedBody)},
      {"profile-search", R"(["a b/#"])", 500, std::string(kUnexpectedBody)},
      {"profile-search", R"({"query":"a b/#"})", 200, R"([{"name":"a b/#"}])"},
      {"list-characters", "", 500, std::string(kUnexpectedBody)},
      {"list-characters", R"({"membershipType":"3","membershipId":"46"})", 500, std::string(kUnexpectedBody)},
      {"list-characters", R"({"membershipType":3,"membershipId":46})", 500, std::string(kUnexpectedBody)},
      {"list-characters", std::string(1 << 20, ' '), 500, std::string(kUnexpectedBody)},
  };
  for (const auto& each : cases) {
    // Cut to 60 characters, since one path is 64 KiB long and one body 1 MiB.
    SCOPED_TRACE("path " + each.path.substr(0, 60) + " body " + each.body.substr(0, 60));
    const auto reply = Resource(Keyed(), each.path, each.body);
    EXPECT_EQ(reply.status, each.status);
    if (!each.reply.empty()) EXPECT_EQ(reply.body, each.reply);
    // The reply type is a stream; even an error must come as a single message.
    EXPECT_EQ(reply.messages, 1);
  }
  // Only the one well-formed search may get through to the service.
  EXPECT_THAT(search_.RequestsTo("/players/0/a%20b%2F%23/"), SizeIs(1));
  ExpectStillServing();
}

TEST_F(HostInputTest, ThousandsOfQueriesInOneCall) {
  Launch();
  constexpr int kQueries = 5000;
  std::vector<backend::DataQuery> specs;
  for (int i = 0; i < kQueries; ++i) {
    // Valid queries without characters need no request; every seventh one is malformed.
    specs.push_back(
        QueryOf("R" + std::to_string(i),
                i % 7 == 0 ? R"({"profile":)" : R"({"profile":{"membershipType":3,"membershipId":"46"}})"));
  }
  const auto answers = Query(Keyed(), specs);
  // Each refId must have its answer, so the malformed queries may not take the valid ones down
  // with them.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kQueries));
  int malformed = 0;
  for (const auto& [refId, answer] : answers) {
    if (answer.status == 400) {
      ++malformed;
      EXPECT_THAT(answer.error, StartsWith("json unmarshal: "));
      continue;
    }
    // Ends the test before decoded[0] is read from an answer that has no frame.
    ASSERT_EQ(answer.frames.size(), 1U) << refId << ": " << answer.error;
    ASSERT_TRUE(answer.decoded[0].has_value());
    EXPECT_EQ(answer.decoded[0]->name, "response");
    EXPECT_EQ(answer.decoded[0]->refId, refId);
  }
  // Indexes 0, 7, ... 4998 are malformed, which makes 715. Adding 6 rounds the division up: 5006 /
  // 7 is 715, where 5000 / 7 would give 714.
  EXPECT_EQ(malformed, (kQueries + 6) / 7);
  ExpectStillServing();
}

}  // namespace
