/*
 * Checks how log entries are formatted and how they reach a sink. The format tests call
 * FormatEntry with a fixed instant and read the line back through simdjson, or compare its exact
 * text, while the Logger tests collect lines in sinks defined here. The standard error tests swap
 * file descriptor 2 for a pipe, so they depend on the order in which its ends are closed. The time
 * zone is state shared by the whole process, so each test that compares a timestamp sets the zone
 * first.
 */
#include "backend/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace backend::log {
namespace {

using std::chrono::system_clock;

// 2024-03-05T06:07:08.123456789Z
const system_clock::time_point kInstant = system_clock::time_point(
    std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(1709618828123456789LL)));

// Changes the zone for the whole process, and nothing puts it back afterwards. The tzset call
// makes the C library read the new TZ value.
void SetTimeZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

// Parses one line as a JSON object (which also checks the text is valid UTF-8).
simdjson::dom::object ParseObject(simdjson::dom::parser& parser, const std::string& line) {
  simdjson::dom::element element;
  const auto error = parser.parse(line).get(element);
  EXPECT_EQ(error, simdjson::SUCCESS) << line;
  simdjson::dom::object object;
  EXPECT_EQ(element.get(object), simdjson::SUCCESS) << line;
  // The object points into the document held by the parser, so it is valid only until that parser
  // parses again. Callers that loop finish with one object before parsing the next line.
  return object;
}

// Copies the text out, so the result stays usable after the parser moves on to another line.
std::string StringMember(simdjson::dom::object object, std::string_view key) {
  std::string_view value;
  EXPECT_EQ(object[key].get(value), simdjson::SUCCESS) << key;
  return std::string(value);
}

// Keeps its own copy of each line, because the view is only borrowed for the call. It has no lock,
// so it suits tests that log from a single thread.
struct Captured final : Sink {
  std::vector<std::string> lines;
  void Write(std::string_view line) override { lines.emplace_back(line); }
};

TEST(LogFormat, TimestampInLocalTimeWithSixDigitsAndOffset) {
  struct Case {
    const char* zone;
    system_clock::time_point when;
    const char* expected;
  };
  // Digits past the microsecond are cut, not rounded: .123456789 becomes .123456. The zone moves
  // the clock time as well as the suffix, so 06:07:08 at +05:30 reads 11:37:08. A zero offset is
  // written as Z.
  const std::vector<Case> cases = {
      {"UTC", kInstant, "2024-03-05T06:07:08.123456Z"},
      // POSIX zone strings count west of Greenwich as positive.
      {"XST-05:30", kInstant, "2024-03-05T11:37:08.123456+05:30"},
      {"YST3", kInstant, "2024-03-05T03:07:08.123456-03:00"},
      {"Europe/Berlin", kInstant, "2024-03-05T07:07:08.123456+01:00"},
      // Sub-second parts of instants before 1970 are rounded down, not toward zero.
      {"UTC", system_clock::time_point(std::chrono::milliseconds(-500)), "1969-12-31T23:59:59.500000Z"},
      {"UTC", system_clock::time_point(std::chrono::seconds(7)), "1970-01-01T00:00:07.000000Z"},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    SetTimeZone(c.zone);
    const std::string line = FormatEntry(Level::Info, "m", c.when, {});
    EXPECT_EQ(StringMember(ParseObject(parser, line), "@timestamp"), c.expected) << c.zone;
  }
}

TEST(LogFormat, ReservedMembersFirstThenPairsInOrder) {
  SetTimeZone("UTC");
  // Covers each kind of value in one entry: an error appears as its message in quotes, and raw
  // JSON goes in without quotes. A pair whose key equals a reserved member gets a leading
  // underscore, so "@message" becomes "_@message" and the object has no duplicate key.
  const std::string line = FormatEntry(Level::Warn, "query done", kInstant,
                                       {{"url", std::string("https://example.test/a?b=c")},
                                        {"rows", std::int64_t{-42}},
                                        {"ratio", 0.25},
                                        {"cached", false},
                                        {"error", backend::Error{"unable to get \"profile\""}},
                                        {"profile", RawJson{R"({"a":[1,2]})"}},
                                        {"@message", std::int64_t{1}}});
  EXPECT_EQ(line, R"({"@level":"warn","@message":"query done","@timestamp":"2024-03-05T06:07:08.123456Z",)"
                  R"("url":"https://example.test/a?b=c","rows":-42,"ratio":0.25,"cached":false,)"
                  R"("error":"unable to get \"profile\"","profile":{"a":[1,2]},"_@message":1})"
                  "\n");
}

TEST(LogFormat, LevelNames) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::Debug, "debug"}, {Level::Info, "info"}, {Level::Warn, "warn"}, {Level::Error, "error"}};
  auto captured = std::make_shared<Captured>();
  Logger logger(captured, [] { return kInstant; });
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  // Also shows that a Logger built this way drops no level. It must hold before the loop, which
  // matches lines to the table by position.
  ASSERT_EQ(captured->lines.size(), cases.size());
  simdjson::dom::parser parser;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(StringMember(ParseObject(parser, captured->lines[i]), "@level"), cases[i].second);
  }
}

TEST(LogFormat, ValuesThatAreNotPlainJson) {
  SetTimeZone("UTC");
  simdjson::dom::parser parser;
  const std::string line = FormatEntry(Level::Info, "m", kInstant,
                                       {{"nan", std::numeric_limits<double>::quiet_NaN()},
                                        {"inf", -std::numeric_limits<double>::infinity()},
                                        {"empty", RawJson{}},
                                        {"multiline", RawJson{"{\n  \"a\": 1\r\n}"}}});
  // The only line break may be the final one, since a reader takes one line as one entry. The
  // breaks inside the raw JSON therefore have to go, while its content must still parse, as the
  // lookup of "a" below shows.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto object = ParseObject(parser, line);
  EXPECT_EQ(StringMember(object, "nan"), "NaN");
  EXPECT_EQ(StringMember(object, "inf"), "-Inf");
  EXPECT_TRUE(object["empty"].is_null());
  EXPECT_EQ(object["multiline"]["a"].get_int64().value(), 1);
}

TEST(LogFormat, EscapesEveryTextIntoValidJson) {
  struct Case {
    std::string text;
    std::string written;  // as it stands inside the quotes
    std::string decoded;  // what a JSON reader gets back
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Some literals are split, as in "a\xFF" "b", because a hex escape takes in every hex digit that
  // follows and would swallow the b. The text with a NUL is given its length, 7, since it would
  // otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},
      {"C:\\path", R"(C:\\path)", "C:\\path"},
      {"two\nlines\r\n", R"(two\nlines\r\n)", "two\nlines\r\n"},
      {"tab\tbell\x07", R"(tab\tbell\u0007)", "tab\tbell\x07"},
      {std::string("nul\0x\x01\x1f", 7), R"(nul\u0000x\u0001\u001f)", std::string("nul\0x\x01\x1f", 7)},
      {"é € 😀 日本", "é € 😀 日本", "é € 😀 日本"},
      {"a\xFF"
       "b",
       "a" + fffd + "b", "a" + fffd + "b"},
      // A truncated sequence is one replacement, and the byte after it is kept.
      {"\xE2\x82"
       "A",
       fffd + "A", fffd + "A"},
      {"end\xF0\x9F\x98", "end" + fffd, "end" + fffd},
      // Overlong forms and surrogates are not UTF-8: every byte becomes a replacement.
      {"\xC0\xAF", fffd + fffd, fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},
      {"\x80\xBF", fffd + fffd, fffd + fffd},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    // The text serves as message, key and value at once, so keys are held to the same escaping as
    // values.
    const std::string line = FormatEntry(Level::Info, c.text, kInstant, {{c.text, c.text}});
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.written;
    EXPECT_NE(line.find("\"@message\":\"" + c.written + "\""), std::string::npos) << line;
    const auto object = ParseObject(parser, line);
    EXPECT_EQ(StringMember(object, "@message"), c.decoded) << c.written;
    EXPECT_EQ(StringMember(object, c.decoded), c.decoded) << "as a key: " << c.written;
  }
}

TEST(LogConcurrency, EntriesFromManyThreadsArriveWholeAndOneAtATime) {
  struct Checking final : Sink {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::string> lines;
    void Write(std::string_view line) override {
      // fetch_add returns the count before this call, so anything but zero means another thread is
      // already inside Write.
      if (inside.fetch_add(1) != 0) {
        overlapped = true;
      }
      // A plain vector with no lock of its own: it relies on the Logger letting one thread in at a
      // time, which is what this test checks.
      lines.emplace_back(line);
      // Gives other threads a chance to run while this one is still inside, which makes an overlap
      // more likely to show.
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  auto sink = std::make_shared<Checking>();
  Logger logger(sink);
  constexpr int kThreads = 16;
  constexpr int kEntries = 500;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the checks below
    // run only after every entry has been written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // Length and letter both depend on the thread: thread 2 sends 202 times 'c'. Text mixed in
        // from another thread would therefore be noticed.
        const std::string payload(200 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) {
          logger.Info("entry\nwith a break",
                      {{"thread", std::int64_t{t}}, {"i", std::int64_t{i}}, {"payload", payload}});
        }
      });
    }
  }
  EXPECT_FALSE(sink->overlapped);
  ASSERT_EQ(sink->lines.size(), static_cast<std::size_t>(kThreads) * kEntries);
  // Holds the next i expected from each thread. Entries of different threads may interleave, but
  // within one thread i must run 0, 1, 2 and so on.
  std::array<int, kThreads> next{};
  simdjson::dom::parser parser;
  for (const auto& line : sink->lines) {
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const auto object = ParseObject(parser, line);
    const auto thread = object["thread"].get_int64().value();
    // Each thread's entries keep their order.
    EXPECT_EQ(object["i"].get_int64().value(), next[thread]++);
    EXPECT_EQ(StringMember(object, "payload"), std::string(200 + thread, static_cast<char>('a' + thread)));
  }
}

TEST(LogSink, ResetSwapsSinkAndClock) {
  SetTimeZone("UTC");
  auto first = std::make_shared<Captured>();
  auto second = std::make_shared<Captured>();
  // No clock is passed here, so the fixed timestamp in the second sink shows that Reset replaced
  // the clock along with the sink.
  Logger logger(first);
  logger.Info("one");
  logger.Reset(second, [] { return kInstant; });
  logger.Info("two");
  ASSERT_EQ(first->lines.size(), 1U);
  ASSERT_EQ(second->lines.size(), 1U);
  EXPECT_THAT(second->lines[0],
              testing::HasSubstr(R"("@message":"two","@timestamp":"2024-03-05T06:07:08.123456Z")"));
}

// Points fd 2 at the write end of a fresh pipe for the life of the object.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    EXPECT_EQ(::pipe(ends_.data()), 0);
    // The original descriptor has to be saved before fd 2 is overwritten. Closing ends_[1]
    // afterwards leaves fd 2 as the only write end in this process.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends_[1], STDERR_FILENO);
    ::close(ends_[1]);
  }
  ~StandardErrorPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
  }
  // Puts fd 2 back, which closes the pipe's last write end, so a reader sees its end.
  void Restore() const { ::dup2(saved_, STDERR_FILENO); }
  // Blocks until the last write end is closed, so it returns only once Restore has run. A read
  // error also ends the loop.
  std::string ReadAll() {
    std::string out;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(ends_[0], buffer.data(), buffer.size())) > 0) {
      out.append(buffer.data(), n);
    }
    return out;
  }
  void CloseReadEnd() {
    ::close(ends_[0]);
    // Keeps the destructor from closing the old number again, which might by then belong to
    // another file.
    ends_[0] = -1;
  }

 private:
  std::array<int, 2> ends_{};
  int saved_ = -1;
};

TEST(LogSink, StandardErrorSinkWritesLinesToFileDescriptorTwo) {
  StandardErrorPipe pipe;
  Logger logger(StandardErrorSink(), [] { return kInstant; });
  const std::string big(100000, 'x');  // more than a pipe holds at once, so writes are partial
  std::string received;
  // Reading must go on while the Logger writes, or a full pipe would block the writer for good.
  // Restore has to come before join, because ReadAll waits for the end of the pipe, and received
  // may be read only after join.
  std::jthread reader([&] { received = pipe.ReadAll(); });
  logger.Info("first", {{"big", big}});
  logger.Info("second");
  pipe.Restore();
  reader.join();
  const auto firstEnd = received.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_THAT(received.substr(0, firstEnd), testing::HasSubstr(big));
  EXPECT_THAT(received.substr(firstEnd + 1), testing::StartsWith(R"({"@level":"info","@message":"second")"));
  EXPECT_EQ(received.back(), '\n');
}

TEST(LogSinkDeathTest, WritingToAHostThatIsGoneEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGPIPE is ignored so that the write fails with an error instead of the signal killing the
  // child. Exit code 1 must then come from the sink itself; if Write returned, _Exit(0) would end
  // the child with the wrong code and fail the test.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        StandardErrorPipe pipe;
        pipe.CloseReadEnd();
        StandardErrorSink()->Write("lost\n");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace backend::log
