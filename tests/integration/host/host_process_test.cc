// The plugin process as Grafana sees it: handshake, the go-plugin services, shutdown, the
// cookie check, start-up failures, size limits, instances and the stdout relay, observed
// from outside through the host simulator.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <regex>

#include "tools/host-simulator/simulator.h"

namespace hostsim {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr std::chrono::milliseconds kPatience = 20s;  // for things that do happen

LaunchOptions Launch(std::string executable = PLUGIN_EXECUTABLE) {
  LaunchOptions options;
  options.command = {std::move(executable)};
  options.plugin.id = "tarrowin-qelmira-datasource";
  // No store on disk: a process test has no use for one, and must leave none in the default folder.
  options.environment = {{"GF_PLUGIN_CACHE_DIR", "off"}};
  return options;
}

// Turns a failed launch into a test failure and a null pointer, since gtest's ASSERT macros cannot
// be used in a function that returns a value. Callers must check the pointer before they use it.
std::unique_ptr<HostSimulator> Start(const LaunchOptions& options) {
  auto simulator = HostSimulator::Launch(options, kPatience);
  if (!simulator) {
    ADD_FAILURE() << "launch failed: " << simulator.error().message;
    return nullptr;
  }
  return std::move(*simulator);
}

// One stderr line as the host reads it: a JSON record, or (level "") anything else.
struct LogEntry {
  // Empty for a line that is not a JSON object, and also for a record without a string @level.
  std::string level;
  std::string message;
  // Counts the record's top-level members, so a test can tell whether anything was added to the
  // standard ones.
  std::size_t members = 0;
  // Stays -1 when the record has no serial. The probe's instances are expected to count from 1, so
  // the two cannot be confused.
  std::int64_t serial = -1;
  std::string line;
};

// Splits at newlines, and the last line counts even without one. For "a\nb" start goes 0, 2, 4,
// and the loop ends because 4 is past the size of 3. An empty line stays in as an entry with an
// empty level.
std::vector<LogEntry> LogEntries(const std::string& stderrText) {
  std::vector<LogEntry> entries;
  simdjson::dom::parser parser;
  std::size_t start = 0;
  while (start < stderrText.size()) {
    auto end = stderrText.find('\n', start);
    if (end == std::string::npos) end = stderrText.size();
    LogEntry entry{.line = stderrText.substr(start, end - start)};
    start = end + 1;
    simdjson::dom::object record;
    if (parser.parse(entry.line).get(record) == simdjson::SUCCESS) {
      // The view points into the parser's own buffer, which the next parse reuses, so the text is
      // copied into the entry at once.
      std::string_view text;
      if (record["@level"].get(text) == simdjson::SUCCESS) entry.level = text;
      if (record["@message"].get(text) == simdjson::SUCCESS) entry.message = text;
      entry.members = record.size();
      // A missing or non-integer serial leaves the -1 in place, so the result needs no check.
      [[maybe_unused]] auto ignored = record["serial"].get(entry.serial);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Returns copies in log order, so the result stays valid when the list passed in is a temporary,
// as it is in several tests.
std::vector<LogEntry> WithLevel(const std::vector<LogEntry>& entries, std::string_view level) {
  std::vector<LogEntry> chosen;
  for (const auto& entry : entries) {
    if (entry.level == level) chosen.push_back(entry);
  }
  return chosen;
}

// The serials of the probe's entries with `message`, in the order logged.
std::vector<std::int64_t> Serials(const std::vector<LogEntry>& entries, std::string_view message) {
  std::vector<std::int64_t> serials;
  for (const auto& entry : entries) {
    if (entry.message == message) serials.push_back(entry.serial);
  }
  return serials;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  // Port 0 asks the kernel to pick an unused port, and getsockname then reads back which one it
  // was. The socket is closed again so that the plugin can bind the port itself.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A data source as the host holds it, last updated at `ms`.
DataSource UpdatedAt(std::int64_t ms) {
  // All other settings keep their defaults, so two sources made here differ in their update time
  // alone.
  DataSource source;
  source.settings.updated = backend::Milliseconds(std::chrono::milliseconds(ms));
  return source;
}

// The probe answers the "instance" path with the serial of the instance that served the call, as a
// decimal number; stoll throws on a body that does not start with one. A failed call is recorded
// and gives -1, which matches no real serial.
std::int64_t SerialOf(HostConnection& connection, const DataSource& source) {
  auto reply = connection.CallResource(source, {.path = "instance"});
  if (!reply) {
    ADD_FAILURE() << reply.error().Describe();
    return -1;
  }
  return std::stoll(reply->body);
}

TEST(PluginProcess, AnnouncesItselfFirstAndServesAtOnce) {
  auto options = Launch();
  // A narrow range of its own per test process, as parallel tests start plugins together.
  options.minPort = 20000 + static_cast<int>(getpid() % 500) * 20;
  // Process 1234 gets 1234 % 500 = 234, so ports 24680 to 24699. The span of 20 equals the step
  // between ranges, so neighbouring process IDs never overlap; the highest range ends at 29999.
  options.maxPort = options.minPort + 19;
  auto simulator = Start(options);
  ASSERT_TRUE(simulator);

  const auto& line = simulator->Announced().line;
  std::smatch match;
  // These are go-plugin's handshake fields: core protocol version 1, plugin protocol version 2,
  // network, address and protocol. The last field, for a server certificate, is empty. The match
  // must cover the whole line, and the port is its only capture.
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(1\|2\|tcp\|127\.0\.0\.1:(\d+)\|grpc\|)"))) << line;
  const int port = std::stoi(match[1]);
  EXPECT_GE(port, options.minPort);
  EXPECT_LE(port, options.maxPort);
  // The host learns the address from the first line on stdout, so nothing may be printed ahead of
  // it.
  EXPECT_TRUE(simulator->Process().Stdout().starts_with(line + "\n"));

  // Straight after the line, without waiting for anything.
  auto health = simulator->Connection().CheckHealth(DataSource{});
  ASSERT_TRUE(health) << health.error().Describe();
  auto serving = simulator->Connection().HealthServiceCheck("plugin");
  ASSERT_TRUE(serving) << serving.error().Describe();
  EXPECT_EQ(*serving, 1);  // SERVING

  // A Ctrl-C in the host's terminal reaches the plugin too; it must survive it.
  simulator->Process().Signal(SIGINT);
  // Gives the signal time to act. A call made at once could still be answered by a process that is
  // about to end.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(simulator->Connection().CheckHealth(DataSource{})) << "SIGINT ended the plugin";
}

TEST(PluginProcess, ShutdownEndsItWithStatusZeroWithinTheHostsLimit) {
  auto simulator = Start(Launch());
  ASSERT_TRUE(simulator);
  ASSERT_TRUE(simulator->Connection().CheckHealth(DataSource{}));

  const auto stop = simulator->Stop();
  EXPECT_FALSE(stop.killed);
  EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe();
  // The host kills the process 2 s after Shutdown; the bound is the host's, not a benchmark.
  EXPECT_LT(stop.took, kHostExitLimit);
  // Read after Stop(), so that errors logged during the shutdown itself are caught too.
  EXPECT_THAT(WithLevel(LogEntries(simulator->Process().Stderr()), "error"), testing::IsEmpty());
}

TEST(PluginProcess, RefusesToRunWithoutTheCookie) {
  // The two cases are a cookie that is absent and one that is present with the wrong value.
  for (const std::optional<std::string> cookie :
       {std::optional<std::string>{}, std::optional<std::string>("app")}) {
    SCOPED_TRACE(cookie.value_or("no cookie"));
    auto options = Launch();
    // Keeps the simulator from supplying the right cookie, which would hide the case under test.
    options.magicCookie = false;
    if (cookie) options.environment.emplace_back("grafana_plugin_type", *cookie);
    // Spawned directly and not through Start(), because a process that refuses to run gives no
    // handshake to connect with.
    auto process = PluginProcess::Spawn(options);
    ASSERT_TRUE(process) << process.error().message;
    const auto exit = (*process)->WaitForExit(kPatience);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1) << exit->Describe();
    EXPECT_THAT((*process)->Stderr(), HasSubstr("plugin"));
    EXPECT_EQ((*process)->Stdout(), "");
  }
}

TEST(PluginProcess, StartupFailureIsOneErrorEntryAndStatusOne) {
  auto options = Launch();
  options.environment.insert(options.environment.end(), {{"GF_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                                                         {"GF_INSTANCE_OTLP_PROPAGATION", "bogus"}});
  auto process = PluginProcess::Spawn(options);
  ASSERT_TRUE(process) << process.error().message;
  const auto exit = (*process)->WaitForExit(kPatience);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1) << exit->Describe();
  EXPECT_EQ((*process)->Stdout(), "") << "no handshake after a failed start";

  const auto entries = LogEntries((*process)->Stderr());
  const auto errors = WithLevel(entries, "error");
  // Must stop the test on a mismatch, as the checks below index the first entry.
  ASSERT_EQ(errors.size(), 1U) << (*process)->Stderr();
  EXPECT_THAT(errors[0].message, testing::StartsWith("setup tracer: "));
  // The rejected value has to appear in the message, so that whoever set the variable can find it.
  EXPECT_THAT(errors[0].message, HasSubstr("bogus"));
  EXPECT_EQ(errors[0].members, 3U) << "no pairs beside @level, @message, @timestamp: " << errors[0].line;
  // Checks the other lines too: plain text from a library or an uncaught exception would show up
  // as an entry without a level.
  for (const auto& entry : entries) EXPECT_FALSE(entry.level.empty()) << "not a log record: " << entry.line;
}

TEST(PluginProcess, LeavesStreamsAndChunkedQueriesUnimplemented) {
  auto simulator = Start(Launch());
  ASSERT_TRUE(simulator);
  for (const auto call : {UnservedCall::SubscribeStream, UnservedCall::RunStream, UnservedCall::PublishStream,
                          UnservedCall::QueryChunkedData}) {
    SCOPED_TRACE(Name(call));
    const auto result = simulator->Connection().Call(call, {});
    ASSERT_FALSE(result);
    // The exact code matters. A plugin that had crashed would fail the call as well, but with a
    // different status such as UNAVAILABLE.
    EXPECT_EQ(result.error().code, grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST(PluginProcess, TakesMessagesUpTo16MiBAndRefusesLargerOnesButServesOn) {
  // 16 shifted left by 20 bits is 16 * 1048576 = 16777216 bytes.
  constexpr std::size_t kLimit = 16U << 20U;
  auto simulator = Start(Launch());
  ASSERT_TRUE(simulator);
  auto& connection = simulator->Connection();
  const auto query = [&](std::size_t bytes) {
    return connection.QueryData(DataSource{}, {{.refId = "A", .json = PaddedQueryJson(bytes)}});
  };

  // Beyond gRPC's own default of 4 MiB, within the host's 16 MiB.
  const auto large = query(kLimit - (64U << 10U));
  ASSERT_TRUE(large) << large.error().Describe();
  EXPECT_EQ(large->count("A"), 1U);

  // 64 KiB over the limit, 16842752 bytes, is too large whatever the rest of the message adds.
  // gRPC reports a message over the receiver's limit as RESOURCE_EXHAUSTED.
  const auto oversized = query(kLimit + (64U << 10U));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().code, grpc::StatusCode::RESOURCE_EXHAUSTED);

  EXPECT_TRUE(connection.CheckHealth(DataSource{})) << "the plugin stopped serving after the refusal";
}

TEST(PluginProcess, ReportsProcessMetricsInPrometheusText) {
  auto simulator = Start(Launch());
  ASSERT_TRUE(simulator);
  const auto metrics = simulator->Connection().CollectMetrics();
  ASSERT_TRUE(metrics) << metrics.error().Describe();

  const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+)");
  const std::regex sample(
      R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})? [-+0-9.eE]+|[a-zA-Z_:][a-zA-Z0-9_:]* [+-]Inf|NaN)");
  std::istringstream lines(*metrics);
  int samples = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const bool isComment = line.starts_with('#');
    EXPECT_TRUE(std::regex_match(line, isComment ? comment : sample)) << line;
    // Counts the samples so that an empty answer, or one made of comments alone, fails after the
    // loop instead of passing unnoticed.
    samples += isComment ? 0 : 1;
  }
  EXPECT_GT(samples, 0);
  EXPECT_THAT(*metrics, HasSubstr("process_resident_memory_bytes "));
}

TEST(PluginProcess, AnswersAsADataSourceWithoutAnApiKey) {
  auto simulator = Start(Launch());
  ASSERT_TRUE(simulator);
  auto& connection = simulator->Connection();

  const auto health = connection.CheckHealth(DataSource{});
  // A missing key is an answer and not a failed call: the RPC itself succeeds, and the status
  // inside the result carries the error.
  ASSERT_TRUE(health) << health.error().Describe();
  EXPECT_EQ(health->status, backend::HealthStatus::Error);
  EXPECT_EQ(health->message, "API key not configured");

  // Three failures in one request, each reported under its own ref ID: a valid query stopped by
  // the missing key, an array where an object is needed, and an object without the needed members.
  // B and C get their own errors although the key is missing for them too, so the query text is
  // checked before the key.
  const auto reply = connection.QueryData(
      DataSource{}, {{.refId = "A", .json = R"({"profile":{"membershipType":2,"membershipId":"1"}})"},
                     {.refId = "B", .json = "[1]"},
                     {.refId = "C", .json = "{}"}});
  ASSERT_TRUE(reply) << reply.error().Describe();
  // Ends the test if an answer is missing, since at() below throws on an unknown ref ID.
  ASSERT_EQ(reply->size(), 3U);
  EXPECT_EQ(reply->at("A").error, "API key not configured");
  EXPECT_THAT(reply->at("B").error, testing::StartsWith("json unmarshal: "));
  EXPECT_EQ(reply->at("C").error, "Query is invalid");
  for (const auto& [refId, data] : *reply) {
    EXPECT_EQ(data.status, 400) << refId;
    EXPECT_THAT(data.frames, testing::IsEmpty()) << refId;
  }

  const auto resource = connection.CallResource(DataSource{}, {.path = "list-activity-modes"});
  ASSERT_TRUE(resource) << resource.error().Describe();
  // Here too the RPC succeeds and the failure is in the reply's status. The body stays general and
  // does not mention the key.
  EXPECT_EQ(resource->status, 500);
  EXPECT_EQ(resource->body, R"({ "message": "unexpected error" })");
}

TEST(ProbePlugin, FrameComesBackThroughTheWireAndDecodes) {
  auto simulator = Start(Launch(PROBE_EXECUTABLE));
  ASSERT_TRUE(simulator);
  // The probe builds its frame from the query, so the ref ID, the type and both ends of the range,
  // one minute apart, must all come back in the values checked below.
  const auto reply = simulator->Connection().QueryData(
      DataSource{}, {{.refId = "R",
                      .queryType = "t",
                      .timeRange = RangeMs(1'700'000'000'000, 1'700'000'060'000),
                      .json = "{}"}});
  ASSERT_TRUE(reply) << reply.error().Describe();
  const auto& data = reply->at("R");
  EXPECT_EQ(data.status, 200) << "a success without a status reaches the host as 200";
  EXPECT_EQ(data.error, "");
  // Checked before the first entry is read, so that a reply without frames fails here and is not
  // indexed.
  ASSERT_EQ(data.frames.size(), 1U);
  ASSERT_TRUE(data.decoded[0]) << data.decoded[0].error().message;
  const auto& frame = *data.decoded[0];
  EXPECT_EQ(frame.name, "probe");
  EXPECT_EQ(frame.refId, "R") << "an empty ref ID takes the query's";
  ASSERT_EQ(frame.fields.size(), 3U);
  using backend::Time;
  EXPECT_EQ(frame.fields[0].name, "time");
  // std::get throws when the field holds another type, so these three comparisons check each
  // column's type as well as its values.
  EXPECT_EQ(std::get<std::vector<Time>>(frame.fields[0].values),
            (std::vector<Time>{Time(1'700'000'000'000ms), Time(1'700'000'060'000ms)}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(frame.fields[1].values), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(std::get<std::vector<std::string>>(frame.fields[2].values), (std::vector<std::string>{"R", "t"}));
}

TEST(ProbePlugin, RelaysWhatThePluginPrintsOnStdout) {
  auto simulator = Start(Launch(PROBE_EXECUTABLE));
  ASSERT_TRUE(simulator);
  auto& connection = simulator->Connection();
  const auto printed = connection.CallResource(
      DataSource{}, {.path = "print", .method = "POST", .body = "hello from the probe"});
  ASSERT_TRUE(printed) << printed.error().Describe();
  ASSERT_EQ(printed->status, 200);

  // The relayed text travels apart from the call's reply and may arrive after it, so the test
  // waits for it. The body was sent without a newline, but the relayed line must end with one.
  EXPECT_TRUE(connection.WaitForRelayedStdout("hello from the probe\n", kPatience))
      << connection.RelayedStdout();
  // Stopped before stdout is compared, so that output printed as late as the shutdown would be
  // seen.
  ASSERT_TRUE(simulator->Stop().exit.Clean());
  // The host's stdout pipe carries the handshake line alone.
  EXPECT_EQ(simulator->Process().Stdout(), simulator->Announced().line + "\n");
}

TEST(ProbePlugin, TwoSimultaneousFirstCallsMakeOneInstance) {
  auto simulator = Start(Launch(PROBE_EXECUTABLE));
  ASSERT_TRUE(simulator);
  DataSource slow;
  // Asks the probe for a slow factory, which gives the second call time to arrive while the first
  // is still waiting for its instance.
  slow.settings.jsonData = R"({"slowFactory":true})";
  auto& connection = simulator->Connection();
  // The async policy gives each call a thread of its own. The default policy may put a call off
  // until get(), and the two would then run one after the other and never meet.
  auto first = std::async(std::launch::async, [&] { return SerialOf(connection, slow); });
  auto second = std::async(std::launch::async, [&] { return SerialOf(connection, slow); });
  // Serials count up from 1 within a process, so a second instance would have answered one of the
  // calls with 2.
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1);
  ASSERT_TRUE(simulator->Stop().exit.Clean());  // and so its stderr is complete
  EXPECT_THAT(Serials(LogEntries(simulator->Process().Stderr()), "instance created"),
              testing::ElementsAre(1));
}

TEST(ProbePlugin, ChangedLastUpdatedTimeDisposesTheOldInstanceBeforeMakingTheNext) {
  auto simulator = Start(Launch(PROBE_EXECUTABLE));
  ASSERT_TRUE(simulator);
  auto& connection = simulator->Connection();
  // The serial shows which instance answered. Update times 1000, 1000, 500 and 2000 must give 1,
  // 1, 2 and 3.
  EXPECT_EQ(SerialOf(connection, UpdatedAt(1000)), 1);
  // Whatever else differs, the same last-updated time keeps the instance.
  auto renamed = UpdatedAt(1000);
  renamed.settings.name = "renamed";
  renamed.settings.decryptedSecureJsonData["apiKey"] = "k";
  EXPECT_EQ(SerialOf(connection, renamed), 1);
  // Earlier counts as changed as much as later.
  EXPECT_EQ(SerialOf(connection, UpdatedAt(500)), 2);
  EXPECT_EQ(SerialOf(connection, UpdatedAt(2000)), 3);
  ASSERT_TRUE(simulator->Stop().exit.Clean());

  std::vector<std::string> lifecycle;
  for (const auto& entry : LogEntries(simulator->Process().Stderr())) {
    // Keeps the entries about instances and drops the others, whose serial is -1.
    if (entry.serial > 0) lifecycle.push_back(entry.message + " " + std::to_string(entry.serial));
  }
  // The order is checked as well as the content: each old instance is disposed of before the next
  // is made. The list is read after the stop and has no "instance disposed 3", so the last
  // instance logs no disposal when the process ends.
  EXPECT_THAT(lifecycle,
              testing::ElementsAre("instance created 1", "instance disposed 1", "instance created 2",
                                   "instance disposed 2", "instance created 3"));
}

TEST(ProbePlugin, SameDataSourceUnderTwoTenantsGetsTwoInstances) {
  auto simulator = Start(Launch(PROBE_EXECUTABLE));
  ASSERT_TRUE(simulator);
  auto& connection = simulator->Connection();
  const auto one = SerialOf(connection, {.tenant = "t1"});
  const auto two = SerialOf(connection, {.tenant = "t2"});
  // A source without a tenant counts as a third case and must not share an instance with either of
  // the others.
  const auto none = SerialOf(connection, DataSource{});
  EXPECT_NE(one, two);
  EXPECT_NE(none, one);
  EXPECT_NE(none, two);
  // Going back to the first tenant must find its instance still alive. If one tenant's call
  // replaced another's instance, this would return a new serial.
  EXPECT_EQ(SerialOf(connection, {.tenant = "t1"}), one);
  ASSERT_TRUE(simulator->Stop().exit.Clean());
  // Three creations for t1, t2 and no tenant; the repeated call for t1 adds none.
  EXPECT_THAT(Serials(LogEntries(simulator->Process().Stderr()), "instance created"), testing::SizeIs(3));
  EXPECT_THAT(Serials(LogEntries(simulator->Process().Stderr()), "instance disposed"), testing::IsEmpty());
}

TEST(Standalone, ServesOnTheAddressFromTheEnvironment) {
  const std::string address = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto options = Launch();
  options.command.push_back("-standalone");
  options.magicCookie = false;
  // The variable's name ends in the plugin ID in upper case with dashes turned into underscores,
  // so it has to change along with the ID.
  options.environment.emplace_back("GF_PLUGIN_GRPC_ADDRESS_TARROWIN_QELMIRA_DATASOURCE", address);
  auto process = PluginProcess::Spawn(options);
  ASSERT_TRUE(process) << process.error().message;

  // Nothing announces the server; a fresh channel per try skips gRPC's reconnect back-off.
  RpcResult<backend::CheckHealthResult> health = std::unexpected(RpcFailure{});
  // The result starts out as a failure, so the loop body runs at least once. It ends at the first
  // healthy answer or when the time is up.
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       !health && std::chrono::steady_clock::now() < deadline;) {
    // Dialling must succeed even while the server is not yet listening, as a gRPC channel connects
    // only when it is needed. The health call is what shows whether the server is up.
    auto connection =
        HostConnection::Dial({.network = "tcp", .address = address}, {.id = "tarrowin-qelmira-datasource"});
    ASSERT_TRUE(connection);
    (*connection)->SetCallTimeout(1s);
    // With the call limited to one second, a single try that hangs cannot use up the whole 20 s.
    health = (*connection)->CheckHealth(DataSource{});
    if (!health) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(health) << health.error().Describe() << "\n" << (*process)->Stderr();
  EXPECT_EQ(health->message, "API key not configured");
  EXPECT_EQ((*process)->Stdout(), "") << "no handshake when started by hand";

  (*process)->Signal(SIGTERM);
  // A plugin started by hand has no host to ask it to shut down, so SIGTERM has to end it in an
  // orderly way.
  const auto exit = (*process)->WaitForExit(kPatience);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Clean()) << exit->Describe();
}

TEST(Standalone, FailsWithoutAnAddress) {
  auto options = Launch();
  options.command.push_back("-standalone");
  options.magicCookie = false;
  // Otherwise an address set in the environment of the test run could reach the plugin and let it
  // start.
  options.inheritEnvironment = false;
  auto process = PluginProcess::Spawn(options);
  ASSERT_TRUE(process) << process.error().message;
  const auto exit = (*process)->WaitForExit(kPatience);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1) << exit->Describe();
  const auto errors = WithLevel(LogEntries((*process)->Stderr()), "error");
  ASSERT_EQ(errors.size(), 1U) << (*process)->Stderr();
  EXPECT_EQ(errors[0].message, "standalone address must be specified");
}

// The simulator's own command line, run as a user runs it.
std::vector<std::string> JsonLines(const std::string& text) {
  // The final newline gives no extra entry: "a\nb\n" yields two lines. That matters because an
  // empty line would fail the JSON check in the test below.
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(HostSimulatorCommand, RunsTheCallsAndReportsThePluginsExit) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    // Texts that must each occur somewhere in the output; their order is not checked.
    std::vector<std::string> expectedInOutput;
  };
  // The first case names the plugin after "--" and the second after --plugin, so both ways are
  // covered. In the first, a health status of ERROR and a stream refused with gRPC code 12,
  // UNIMPLEMENTED, still count as ok and give exit code 0, because the calls were answered as
  // expected. In the second the plugin gets no cookie and exits with 1, and the simulator returns
  // 1 as well.
  const Case cases[] = {
      {{"--json", "--plugin-id", "tarrowin-qelmira-datasource", "health", "stream", "--", PLUGIN_EXECUTABLE},
       0,
       {R"("event":"handshake","ok":true)",
        R"("call":"health","ok":true,"status":"ERROR","message":"API key not configured")",
        R"("call":"RunStream","ok":true,"grpcCode":12)", R"("event":"exit","ok":true,"exitCode":0)"}},
      {{"--json", "--no-cookie", "--plugin-id", "tarrowin-qelmira-datasource", "health", "--plugin",
        PLUGIN_EXECUTABLE},
       1,
       {R"("event":"handshake","ok":false,"error":"plugin exited before we could connect")",
        R"("event":"exit","ok":false,"exitCode":1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The process spawned here is the simulator itself, which needs no cookie. Setting one would
    // put it in the simulator's environment, where it could reach the plugin and spoil the
    // --no-cookie case.
    LaunchOptions options{.magicCookie = false};
    options.environment = {{"GF_PLUGIN_CACHE_DIR", "off"}};  // passed on to the plugin it starts
    options.command = {SIMULATOR_EXECUTABLE};
    options.command.insert(options.command.end(), c.args.begin(), c.args.end());
    auto process = PluginProcess::Spawn(options);
    ASSERT_TRUE(process) << process.error().message;
    const auto exit = (*process)->WaitForExit(kPatience);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, c.exitCode) << (*process)->Stdout() << (*process)->Stderr();
    const auto output = (*process)->Stdout();
    simdjson::dom::parser parser;
    for (const auto& line : JsonLines(output)) {
      // With --json each line of stdout must parse by itself, so plain text mixed into the output
      // fails here.
      EXPECT_EQ(parser.parse(line).error(), simdjson::SUCCESS) << line;
    }
    for (const auto& expected : c.expectedInOutput) EXPECT_THAT(output, HasSubstr(expected));
  }
}

}  // namespace
}  // namespace hostsim
