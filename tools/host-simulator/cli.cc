/*
 * Turns the argument list into a Plan: how to launch the plugin, and the calls to make with the
 * settings each one uses. Parser walks the arguments once from left to right, and its handlers
 * move one shared cursor, so an argument's meaning depends on what stands before it. Settings
 * options change a single running data source, and each call copies it into its own step. Checks
 * that need the whole line, such as whether secure settings were declared, run after the walk. A
 * bad value travels back as a failed Result, and no partial Plan is returned.
 */
#include "tools/host-simulator/cli.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

namespace hostsim::cli {
namespace {

using backend::Fail;
using backend::Result;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The whole text must be the number: from_chars stops at the first character it can't use, and an
// end short of the text's end is refused. So "12x", " 12" and "+5" fail, as does a value out of
// range for Number, or "-1" for an unsigned type.
template <class Number>
Result<Number> ParseNumber(std::string_view text, std::string_view what) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return Fail(std::string(what) + " needs a number, not \"" + std::string(text) + "\"");
  }
  return value;
}

// Gives milliseconds since the epoch in UTC. "1970-01-01T01:00:00.5+01:00" gives 500: one hour of
// clock time, less the 60 minutes of offset, plus half a second.
Result<std::int64_t> ParseRfc3339(std::string_view text) {
  const std::string copy(text);
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int consumed = 0;
  // Six is the count of stored fields; the skipped separator and %n don't add to it. %n records
  // where the seconds end, which is where the fraction and zone are read from. sscanf needs a
  // terminated string, which a string_view doesn't promise, hence the copy.
  if (std::sscanf(copy.c_str(), "%4d-%2u-%2u%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6) {
    return Fail("not a time: \"" + copy + "\"");
  }
  std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
  std::int64_t millis = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the third are read but dropped, so ".1239" is 123 ms, cut and not rounded.
      if (digits++ < 3) millis = millis * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
    // Pads a short fraction to milliseconds: ".5" leaves 5 with one digit, and two rounds make it
    // 500.
    for (; digits < 3; ++digits) millis *= 10;
  }
  // The zone is required: "Z" or a numeric offset.
  std::int64_t offsetMinutes = 0;
  // Six characters fit only the form "+05:30", which gives 330; "-08:00" gives -480, the sign
  // covering hours and minutes alike. A missing zone leaves `rest` empty and fails in the branch
  // below.
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto hours = ParseNumber<std::int64_t>(rest.substr(1, 2), "time offset");
    auto minutes = ParseNumber<std::int64_t>(rest.substr(4, 2), "time offset");
    if (!hours || !minutes) return Fail("bad time offset in \"" + copy + "\"");
    offsetMinutes = (rest[0] == '-' ? -1 : 1) * ((*hours * 60) + *minutes);
  } else if (rest != "Z" && rest != "z") {
    return Fail("not a time: \"" + copy + "\"");
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // Building a year_month_day checks nothing; ok() is what refuses 30 February. Second 60 is let
  // through for leap seconds and counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return Fail("not a time: \"" + copy + "\"");
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // A zone's clock runs ahead of UTC by its offset, so the offset is subtracted. The minutes may
  // go below 0 or above 59, and the duration sum carries them into hours and days: 12:00+05:30 is
  // minutes(-330), so 06:30 UTC. Adding milliseconds, even zero of them, makes the sum's unit
  // milliseconds, which count() relies on.
  const auto instant = std::chrono::sys_days(date) + hours(hour) + minutes(minute - offsetMinutes) +
                       seconds(second) + milliseconds(millis);
  return instant.time_since_epoch().count();
}

// The text must start with "now", which ParseTime has checked; substr(3) would throw on anything
// shorter than three characters.
Result<std::int64_t> ParseRelative(std::string_view text, std::chrono::system_clock::time_point now) {
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string_view rest = text.substr(3);
  if (rest.empty()) return nowMs;
  // The shortest tail is a sign, a digit and a unit, as in "-7d". This leaves at least one
  // character for the count once both ends are cut off below.
  if (rest.size() < 3 || (rest.front() != '-' && rest.front() != '+')) {
    return Fail("not a relative time: \"" + std::string(text) + "\"");
  }
  const std::int64_t sign = rest.front() == '-' ? -1 : 1;
  // Units are fixed lengths: a day is 24 hours whatever the local clock does. "now-7d" takes 7 *
  // 86,400,000 = 604,800,000 ms from now.
  static const std::map<char, std::int64_t> kUnitMs = {
      {'s', 1000}, {'m', 60'000}, {'h', 3'600'000}, {'d', 86'400'000}, {'w', 604'800'000}};
  const auto unit = kUnitMs.find(rest.back());
  if (unit == kUnitMs.end()) return Fail("unknown time unit in \"" + std::string(text) + "\"");
  auto count = ParseNumber<std::int64_t>(rest.substr(1, rest.size() - 2), "relative time");
  if (!count) return std::unexpected(count.error());
  return nowMs + (sign * *count * unit->second);
}

backend::Milliseconds EpochMs(std::int64_t ms) { return backend::Milliseconds(milliseconds(ms)); }

// "NAME=VALUE" split at its first "=".
Result<std::pair<std::string, std::string>> NameAndValue(std::string_view text, std::string_view option) {
  // Later equals signs stay in the value: "A=b=c" gives "A" and "b=c".
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return Fail(std::string(option) + " needs NAME=VALUE");
  return std::pair{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

// A secure setting with an empty value is not sent, as the host leaves out a field never set.
void SetSecure(backend::DataSourceInstanceSettings& settings, const std::string& name, std::string value) {
  // Erasing, not just skipping, lets a later empty value withdraw one set earlier: after "--secure
  // k=v", "--secure k=" removes k for the calls that follow.
  if (value.empty()) {
    settings.decryptedSecureJsonData.erase(name);
  } else {
    settings.decryptedSecureJsonData[name] = std::move(value);
  }
}

// Merges into `source`: a key that is absent keeps what earlier options gave it. Keys are applied
// as they are met, so an error can leave `source` partly changed; Parser then gives up the whole
// run, and no step is made from it.
Result<> ApplySettingsJson(std::string_view json, DataSource& source) {
  // The elements and string views read below point into the parser's storage, so it must outlive
  // the loop, and texts are copied out of it before they are kept.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(json.data(), json.size()).get(root)) {
    return Fail(std::string("--settings is not JSON: ") + simdjson::error_message(error));
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return Fail("--settings must be a JSON object");
  auto& settings = source.settings;
  for (const auto field : object) {
    const std::string_view key = field.key;
    const auto value = field.value;
    const auto mistyped = [&](std::string_view kind) {
      return Fail("--settings: \"" + std::string(key) + "\" must be " + std::string(kind));
    };
    const auto text = [&](std::string& target) -> Result<> {
      std::string_view got;
      if (value.get(got) != simdjson::SUCCESS) return mistyped("text");
      target = std::string(got);
      return {};
    };
    const auto integer = [&](std::int64_t& target) -> Result<> {
      if (value.get(target) != simdjson::SUCCESS) return mistyped("an integer");
      return {};
    };
    // Starts as success, so the branches that don't assign it pass the check at the end of the
    // loop.
    Result<> applied;
    if (key == "id") {
      applied = integer(settings.id);
    } else if (key == "lastUpdatedMs") {
      std::int64_t ms = 0;
      applied = integer(ms);
      // Also reached when the value was no integer; `applied` then holds the error, and the check
      // at the end of the loop returns it.
      settings.updated = EpochMs(ms);
    } else if (key == "uid") {
      applied = text(settings.uid);
    } else if (key == "name") {
      applied = text(settings.name);
    } else if (key == "secureJsonData") {
      simdjson::dom::object secure;
      if (value.get(secure) != simdjson::SUCCESS) return mistyped("an object of texts");
      // Merged name by name: secure settings not listed here stay as they are, and an empty text
      // removes its name.
      for (const auto entry : secure) {
        std::string_view got;
        if (entry.value.get(got) != simdjson::SUCCESS) return mistyped("an object of texts");
        SetSecure(settings, std::string(entry.key), std::string(got));
      }
    } else if (key == "tenant") {
      applied = text(source.tenant);
    } else if (key == "jsonData") {
      // Takes any JSON value, not only an object, and replaces the earlier text whole. It is
      // stored minified, while --json-data stores its text exactly as given.
      settings.jsonData = simdjson::minify(value);
    } else {
      applied = Fail("--settings: unknown key \"" + std::string(key) + "\"");
    }
    if (!applied) return applied;
  }
  return {};
}

// Works from the last letter to the first, hence the insertion at the front. There is no zero
// digit, so 1 is taken off before each remainder and division: index 25 has n = 26 and gives "Z";
// index 26 has n = 27, gives "A", goes on with n = 1 and gives "AA".
std::string AutoRefId(std::size_t index) {
  std::string refId;
  // A..Z, then AA, AB, ... as spreadsheet columns go.
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) {
    refId.insert(refId.begin(), static_cast<char>('A' + ((n - 1) % 26)));
  }
  return refId;
}

// Good for one Run, which moves the plan out. The setters it builds hold references to its members
// and to locals of the method that builds them, so they must not be kept beyond that method.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, std::chrono::system_clock::time_point now)
      : args_(args),
        now_(now),
        nowMs_(std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count()) {}

  Result<Plan> Run() {
    while (next_ < args_.size()) {
      // Consumes the argument before it is handled, so a handler finds next_ at whatever follows
      // it.
      const std::string arg = args_[next_++];
      if (arg == "--") {
        // Everything after "--" belongs to the plugin, even words that look like our options. It
        // replaces a command given by --plugin.
        plan_.launch.command.assign(args_.begin() + static_cast<std::ptrdiff_t>(next_), args_.end());
        break;
      }
      // Three outcomes: an error for a bad value, false for an argument nobody knows, true when it
      // was handled.
      auto handled = Option(arg);
      if (!handled) return std::unexpected(handled.error());
      if (!*handled) return Fail("unknown argument \"" + arg + "\"");
    }
    if (plan_.launch.command.empty()) return Fail("no plugin given: use --plugin PATH or -- COMMAND...");
    if (plan_.launch.plugin.id.empty()) return Fail("no plugin id given: use --plugin-id ID");
    // Done after all arguments are read, so --secure-key may come after the --secure it allows.
    // The steps' own copies are checked, since the settings can differ from call to call.
    for (const auto& step : plan_.steps) {
      for (const auto& [name, value] : step.source.settings.decryptedSecureJsonData) {
        if (std::ranges::find(plan_.secureKeys, name) == plan_.secureKeys.end()) {
          return Fail("secure setting \"" + name +
                      "\" is not one of the plugin's: declare it with --secure-key");
        }
      }
    }
    return std::move(plan_);
  }

 private:
  // Takes an option's value and stores it; fails when the value does not fit.
  using Setter = std::function<Result<>(const std::string& value)>;

  static Setter Text(std::string& target) {
    return [&target](const std::string& value) -> Result<> {
      target = value;
      return {};
    };
  }

  // The target's type sets the accepted range, so a negative count for an unsigned target is
  // refused and not wrapped. `option` is kept as a view, which holds because the callers pass
  // literals.
  template <class Number>
  static Setter Integer(Number& target, std::string_view option) {
    return [&target, option](const std::string& value) -> Result<> {
      auto number = ParseNumber<Number>(value, option);
      if (!number) return std::unexpected(number.error());
      target = *number;
      return {};
    };
  }

  static Setter Millis(milliseconds& target, std::string_view option) {
    return [&target, option](const std::string& value) -> Result<> {
      auto number = ParseNumber<std::int64_t>(value, option);
      if (!number) return std::unexpected(number.error());
      target = milliseconds(*number);
      return {};
    };
  }

  // When args_[next_] is one of `options`, consumes it and its value and stores the value.
  Result<bool> TakeValued(const std::string& arg, const std::map<std::string_view, Setter>& options) {
    // The caller has already consumed `arg`, so next_ points at its value.
    const auto option = options.find(arg);
    if (option == options.end()) return false;
    if (next_ >= args_.size()) return Fail(arg + " needs a value");
    // The next argument is the value whatever it looks like: "--secure-key --json" stores "--json"
    // as the key.
    if (auto stored = option->second(args_[next_++]); !stored) return std::unexpected(stored.error());
    return true;
  }

  // True when `arg` was one of ours.
  Result<bool> Option(const std::string& arg) {
    auto& launch = plan_.launch;
    // These flags take no value. "--json" means output format only here: right after a query, that
    // query's own options are tried first, and there it takes a model.
    for (const auto& [flag, target, value] :
         {std::tuple{"--json", &plan_.jsonOutput, true}, std::tuple{"--stdout", &plan_.showStdout, true},
          std::tuple{"--stderr", &launch.passStderr, true},
          std::tuple{"--no-cookie", &launch.magicCookie, false}}) {
      if (arg == flag) {
        *target = value;
        return true;
      }
    }

    const std::map<std::string_view, Setter> valued = {
        {"--stderr-file",
         [this](const std::string& value) -> Result<> {
           plan_.stderrFile = value;
           return {};
         }},
        {"--workdir",
         [&launch](const std::string& value) -> Result<> {
           launch.workingDirectory = value;
           return {};
         }},
        {"--plugin",
         [&launch](const std::string& value) -> Result<> {
           // Replaces the whole command, so the last --plugin wins.
           launch.command = {value};
           return {};
         }},
        {"--env",
         [&launch](const std::string& value) -> Result<> {
           auto variable = NameAndValue(value, "--env");
           if (!variable) return std::unexpected(variable.error());
           launch.environment.push_back(std::move(*variable));
           return {};
         }},
        // The plugin as the host knows it.
        {"--plugin-id", Text(launch.plugin.id)},
        {"--plugin-version", Text(launch.plugin.version)},
        {"--secure-key",
         [this](const std::string& value) -> Result<> {
           plan_.secureKeys.push_back(value);
           return {};
         }},
        {"--min-port", Integer(launch.minPort, "--min-port")},
        {"--max-port", Integer(launch.maxPort, "--max-port")},
        {"--handshake-timeout", Millis(plan_.handshakeTimeout, "--handshake-timeout")},
        {"--call-timeout", Millis(plan_.callTimeout, "--call-timeout")},
        // The data source's settings, for the calls after them.
        {"--settings", [this](const std::string& value) { return ApplySettingsJson(value, source_); }},
        {"--secure",
         [this](const std::string& value) -> Result<> {
           auto secure = NameAndValue(value, "--secure");
           if (!secure) return std::unexpected(secure.error());
           SetSecure(source_.settings, secure->first, std::move(secure->second));
           return {};
         }},
        {"--uid", Text(source_.settings.uid)},
        {"--tenant", Text(source_.tenant)},
        {"--json-data", Text(source_.settings.jsonData)},
        {"--datasource-id", Integer(source_.settings.id, "--datasource-id")},
        {"--updated-ms",
         [this](const std::string& value) -> Result<> {
           auto ms = ParseNumber<std::int64_t>(value, "--updated-ms");
           if (!ms) return std::unexpected(ms.error());
           source_.settings.updated = EpochMs(*ms);
           return {};
         }},
    };
    // Returns on an error or a match; only an argument missing from this table goes on to the
    // calls.
    if (auto taken = TakeValued(arg, valued); !taken || *taken) return taken;

    const std::map<std::string_view, Call> plainCalls = {
        {"health", HealthCall{}},
        {"metrics", MetricsCall{}},
        {"stream", StreamCall{}},
        {"chunked", ChunkedCall{}},
        {"plugin-health", PluginHealthCall{}},
    };
    if (const auto call = plainCalls.find(arg); call != plainCalls.end()) return Add(call->second);

    if (arg == "query") return Query();
    if (arg == "resource") return Resource();
    // The setters below write into these two locals, so both must exist before the table, and are
    // added only once a value has been stored.
    RawSizeCall rawSize;
    WaitCall wait;
    const std::map<std::string_view, Setter> countedCalls = {{"raw-size", Integer(rawSize.bytes, "raw-size")},
                                                             {"wait", Millis(wait.duration, "wait")}};
    // The last table: false from here reaches Run and becomes the "unknown argument" error.
    if (auto taken = TakeValued(arg, countedCalls); !taken || !*taken) return taken;
    return arg == "wait" ? Add(wait) : Add(rawSize);
  }

  Result<bool> Add(Call call) {
    // Copies source_ as it stands, so later settings options affect later steps only.
    plan_.steps.push_back({std::move(call), source_});
    return true;
  }

  // query [--ref R] [--json MODEL] [--from T] [--to T] [--query-type Q] ...: "--ref" starts
  // a query, and so does "--json" when the current one has its model already; the time
  // range given holds for the current query and the ones after it in this call.
  Result<bool> Query() {
    QueryCall call;
    std::int64_t fromMs = nowMs_ - milliseconds(6h).count();  // the host's default range
    std::int64_t toMs = nowMs_;
    bool hasModel = false;
    // Begins a query with an empty model and the range given so far; clearing hasModel lets the
    // next --json fill this query instead of opening another.
    const auto start = [&](std::string refId) {
      auto query = HostQuery(std::move(refId), "{}");
      query.timeRange = RangeMs(fromMs, toMs);
      call.queries.push_back(std::move(query));
      hasModel = false;
    };
    // Lets options such as --from come before any --ref or --json: the first one creates query
    // "A", which a following --json then fills.
    const auto current = [&]() -> backend::DataQuery& {
      if (call.queries.empty()) start(AutoRefId(0));
      return call.queries.back();
    };
    // Updates both the running bound and the current query. Queries already finished keep their
    // range: in "--ref A --ref B --from now-1h", A stays at six hours and B starts an hour ago.
    const auto bound = [&](std::int64_t& sticky,
                           backend::Milliseconds backend::TimeRange::*member) -> Setter {
      return [&, member](const std::string& value) -> Result<> {
        auto when = ParseTime(value, now_);
        if (!when) return std::unexpected(when.error());
        sticky = *when;
        current().timeRange.*member = EpochMs(*when);
        return {};
      };
    };
    const auto number = [&](std::string_view option, auto assign) -> Setter {
      // `option` and `assign` are parameters that end when this returns, so they are copied; the
      // rest refers to locals of Query, which outlive the table.
      return [&, option, assign](const std::string& value) -> Result<> {
        auto parsed = ParseNumber<std::int64_t>(value, option);
        if (!parsed) return std::unexpected(parsed.error());
        assign(current(), *parsed);
        return {};
      };
    };
    const std::map<std::string_view, Setter> options = {
        {"--ref",
         [&](const std::string& value) -> Result<> {
           start(value);
           return {};
         }},
        {"--json",
         [&](const std::string& value) -> Result<> {
           // The name follows the query's position, not the previous name: "--ref X --json M
           // --json N" makes queries X and B.
           if (hasModel) start(AutoRefId(call.queries.size()));
           current().json = value;
           hasModel = true;
           return {};
         }},
        {"--from", bound(fromMs, &backend::TimeRange::from)},
        {"--to", bound(toMs, &backend::TimeRange::to)},
        {"--query-type",
         [&](const std::string& value) -> Result<> {
           current().queryType = value;
           return {};
         }},
        {"--max-data-points", number("--max-data-points", [](backend::DataQuery& query,
                                                             std::int64_t n) { query.maxDataPoints = n; })},
        {"--interval-ms", number("--interval-ms", [](backend::DataQuery& query,
                                                     std::int64_t n) { query.interval = milliseconds(n); })},
    };
    if (auto taken = TakeAll(options); !taken) return taken;
    current();  // a bare "query" still makes one query
    return Add(std::move(call));
  }

  // resource [--path P] [--method M] [--body B] [--header "Name: value"]...
  Result<bool> Resource() {
    ResourceCall call;
    auto& resource = call.resource;
    resource.method = "GET";
    const std::map<std::string_view, Setter> options = {
        {"--path", Text(resource.path)},
        {"--method", Text(resource.method)},
        {"--body", Text(resource.body)},
        {"--header",
         [&resource](const std::string& value) -> Result<> {
           const auto colon = value.find(':');
           if (colon == std::string::npos) return Fail("--header needs \"Name: value\"");
           // Skips the spaces after the first colon; later colons stay in the value. With nothing
           // but spaces left the result is npos, which substr would throw on, so the value becomes
           // empty.
           const auto start = value.find_first_not_of(' ', colon + 1);
           // Appends, so a repeated header name collects its values in the order given.
           resource.headers[value.substr(0, colon)].push_back(
               start == std::string::npos ? "" : value.substr(start));
           return {};
         }},
    };
    if (auto taken = TakeAll(options); !taken) return taken;
    return Add(std::move(call));
  }

  // Takes the options of one call until an argument that is not one of them.
  Result<bool> TakeAll(const std::map<std::string_view, Setter>& options) {
    while (next_ < args_.size()) {
      // Looks without consuming: an argument that isn't an option of this call stays in place for
      // Run to read as the next call, setting or "--".
      const std::string arg = args_[next_];
      if (!options.contains(arg)) break;
      ++next_;
      if (auto taken = TakeValued(arg, options); !taken) return taken;
    }
    return true;
  }

  // A reference, not a copy: the caller's vector must outlive the Parser.
  const std::vector<std::string>& args_;
  std::chrono::system_clock::time_point now_;
  std::int64_t nowMs_;
  std::size_t next_ = 0;
  // The settings so far; Add copies them into each step.
  DataSource source_;
  Plan plan_;
};

}  // namespace

Result<std::int64_t> ParseTime(std::string_view text, std::chrono::system_clock::time_point now) {
  if (text.starts_with("now")) return ParseRelative(text, now);
  // Digits and minus signs alone mean epoch milliseconds, with negatives before 1970. A bare date
  // such as "2024-01-02" also lands here and fails as a number, since the RFC 3339 form needs a
  // time and a zone.
  if (text.find_first_not_of("-0123456789") == std::string_view::npos) {
    return ParseNumber<std::int64_t>(text, "time");
  }
  return ParseRfc3339(text);
}

Result<Plan> Parse(const std::vector<std::string>& args, std::chrono::system_clock::time_point now) {
  return Parser(args, now).Run();
}

std::string_view Usage() {
  // Kept by hand beside Parser's tables and Plan's default timeouts, so a change there needs one
  // here. The version macro between the two raw strings must expand to a string literal for them
  // to join into one, and the returned view stays valid for the whole program.
  return R"(usage: host-simulator [options] --plugin-id ID [settings] CALL... (--plugin PATH | -- COMMAND [ARG...])

Starts the plugin as Grafana does, makes the calls in order, prints each result, and
stops the plugin with the host's Shutdown call.

options (best given first):
  --json                    one JSON object per line and result
  --stdout                  print what arrived through the plugin's stdout relay
  --stderr                  pass the plugin's stderr through as it arrives
  --stderr-file FILE        write the captured stderr to FILE instead of printing it
  --env NAME=VALUE          add to the plugin's environment (repeatable)
  --no-cookie               start it without the handshake cookie
  --min-port N, --max-port N   PLUGIN_MIN_PORT / PLUGIN_MAX_PORT (10000, 25000)
  --workdir DIR             the plugin's working directory (default: ours)
  --handshake-timeout MS    (60000)   --call-timeout MS (30000)

the plugin (before the calls):
  --plugin-id ID            its id, as in its plugin.json (required)
  --plugin-version V        the version the host reports (default: )" QELMIRA_PLUGIN_VERSION R"()
  --secure-key NAME         a secure setting it reads (repeatable); only these can be set

settings (hold for the calls after them):
  --settings '{"id":1,"uid":"a","lastUpdatedMs":1000,"secureJsonData":{"apiKey":"k"},"tenant":"t1"}'
  --secure NAME=VALUE (empty: not sent)  --datasource-id N  --uid U  --updated-ms N  --tenant T
  --json-data JSON

calls:
  health                                 CheckHealth
  query [--ref R] --json MODEL [--from T] [--to T] [--query-type Q]...
                                         QueryData; repeat --ref/--json for more queries;
                                         T: RFC 3339, epoch ms, now, now-7d (s m h d w)
  resource [--path P] [--method M] [--body B] [--header "Name: value"]...
  metrics                                CollectMetrics
  raw-size N                             QueryData of about N bytes
  stream                                 Subscribe/Run/PublishStream (expected: UNIMPLEMENTED)
  chunked                                QueryChunkedData (expected: UNIMPLEMENTED)
  plugin-health                          grpc.health.v1 Check of "plugin"
  wait MS

exit status: 0 when every call went through and the plugin exited with 0; 1 otherwise;
2 for a usage error.
)";
}

}  // namespace hostsim::cli
