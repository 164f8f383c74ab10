#include "tools/host-simulator/cli.h"

#include <simdjson.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>

namespace hostsim::cli {
namespace {

using backend::Fail;
using backend::Result;

template <class Number>
Result<Number> ParseNumber(std::string_view text, std::string_view what) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return Fail(std::string(what) + " needs a number, not \"" + std::string(text) + "\"");
  }
  return value;
}

// Days since the epoch of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

Result<std::int64_t> ParseRfc3339(std::string_view text) {
  const std::string copy(text);
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int consumed = 0;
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
      if (digits++ < 3) millis = millis * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
    for (; digits < 3; ++digits) millis *= 10;
  }
  // The zone is required: "Z" or a numeric offset.
  std::int64_t offsetMinutes = 0;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto hours = ParseNumber<int>(rest.substr(1, 2), "time offset");
    auto minutes = ParseNumber<int>(rest.substr(4, 2), "time offset");
    if (!hours || !minutes) return Fail("bad time offset in \"" + copy + "\"");
    offsetMinutes = (rest[0] == '-' ? -1 : 1) * (*hours * 60 + *minutes);
  } else if (rest != "Z" && rest != "z") {
    return Fail("not a time: \"" + copy + "\"");
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return Fail("not a time: \"" + copy + "\"");
  const std::int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

Result<std::int64_t> ParseRelative(std::string_view text, std::chrono::system_clock::time_point now) {
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string_view rest = text.substr(3);
  if (rest.empty()) return nowMs;
  const int sign = rest.front() == '-' ? -1 : rest.front() == '+' ? 1 : 0;
  if (sign == 0 || rest.size() < 3) return Fail("not a relative time: \"" + std::string(text) + "\"");
  static const std::map<char, std::int64_t> kUnitMs = {
      {'s', 1000}, {'m', 60'000}, {'h', 3'600'000}, {'d', 86'400'000}, {'w', 604'800'000}};
  const auto unit = kUnitMs.find(rest.back());
  if (unit == kUnitMs.end()) return Fail("unknown time unit in \"" + std::string(text) + "\"");
  auto count = ParseNumber<std::int64_t>(rest.substr(1, rest.size() - 2), "relative time");
  if (!count) return std::unexpected(count.error());
  return nowMs + sign * *count * unit->second;
}

Result<> ApplySettingsJson(std::string_view json, Settings& settings) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(json.data(), json.size()).get(root)) {
    return Fail(std::string("--settings is not JSON: ") + simdjson::error_message(error));
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return Fail("--settings must be a JSON object");
  for (const auto field : object) {
    const std::string_view key = field.key;
    const auto value = field.value;
    const auto text = [&](std::string& target) -> Result<> {
      std::string_view got;
      if (value.get(got) != simdjson::SUCCESS)
        return Fail("--settings: \"" + std::string(key) + "\" must be text");
      target = std::string(got);
      return {};
    };
    const auto integer = [&](std::int64_t& target) -> Result<> {
      if (value.get(target) != simdjson::SUCCESS) {
        return Fail("--settings: \"" + std::string(key) + "\" must be an integer");
      }
      return {};
    };
    Result<> applied;
    if (key == "id") {
      applied = integer(settings.id);
    } else if (key == "lastUpdatedMs") {
      applied = integer(settings.lastUpdatedMs);
    } else if (key == "uid") {
      applied = text(settings.uid);
    } else if (key == "name") {
      applied = text(settings.name);
    } else if (key == "apiKey") {
      applied = text(settings.apiKey);
    } else if (key == "tenant") {
      applied = text(settings.tenant);
    } else if (key == "jsonData") {
      settings.jsonData = simdjson::minify(value);
    } else {
      applied = Fail("--settings: unknown key \"" + std::string(key) + "\"");
    }
    if (!applied) return applied;
  }
  return {};
}

std::string AutoRefId(std::size_t index) {
  std::string refId;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
    refId.insert(refId.begin(), char('A' + (n - 1) % 26));
  return refId;
}

class Parser {
 public:
  Parser(const std::vector<std::string>& args, std::chrono::system_clock::time_point now)
      : args_(args), now_(now) {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    defaultFromMs_ = nowMs - 6 * 3'600'000;
    defaultToMs_ = nowMs;
  }

  Result<Plan> Run() {
    while (next_ < args_.size()) {
      const std::string arg = args_[next_++];
      if (arg == "--") {
        plan_.launch.command.assign(args_.begin() + static_cast<std::ptrdiff_t>(next_), args_.end());
        next_ = args_.size();
        break;
      }
      auto handled = Option(arg);
      if (!handled) return std::unexpected(handled.error());
      if (!*handled) return Fail("unknown argument \"" + arg + "\"");
    }
    if (plan_.launch.command.empty()) return Fail("no plugin given: use --plugin PATH or -- COMMAND...");
    return std::move(plan_);
  }

 private:
  Result<std::string> Value(std::string_view option) {
    if (next_ >= args_.size()) return Fail(std::string(option) + " needs a value");
    return args_[next_++];
  }

  template <class Number>
  Result<Number> NumberValue(std::string_view option) {
    auto text = Value(option);
    if (!text) return std::unexpected(text.error());
    return ParseNumber<Number>(*text, option);
  }

  Result<std::chrono::milliseconds> MillisValue(std::string_view option) {
    auto ms = NumberValue<std::int64_t>(option);
    if (!ms) return std::unexpected(ms.error());
    return std::chrono::milliseconds(*ms);
  }

  Result<std::int64_t> TimeValue(std::string_view option) {
    auto text = Value(option);
    if (!text) return std::unexpected(text.error());
    return ParseTime(*text, now_);
  }

  // Assigns what `parse` yields to `target`; the parse's failure otherwise.
  template <class T, class Parse>
  static Result<bool> Assign(T& target, Parse&& parse) {
    auto value = std::forward<Parse>(parse)();
    if (!value) return std::unexpected(value.error());
    target = std::move(*value);
    return true;
  }

  // True when `arg` was one of ours.
  Result<bool> Option(const std::string& arg) {
    auto& launch = plan_.launch;
    for (const auto& [flag, target, value] :
         {std::tuple{"--json", &plan_.jsonOutput, true}, std::tuple{"--stdout", &plan_.showStdout, true},
          std::tuple{"--stderr", &launch.passStderr, true},
          std::tuple{"--no-cookie", &launch.magicCookie, false}}) {
      if (arg == flag) {
        *target = value;
        return true;
      }
    }
    if (arg == "--stderr-file") return Assign(plan_.stderrFile, [&] { return Value(arg); });
    if (arg == "--workdir") return Assign(launch.workingDirectory, [&] { return Value(arg); });
    if (arg == "--min-port") return Assign(launch.minPort, [&] { return NumberValue<int>(arg); });
    if (arg == "--max-port") return Assign(launch.maxPort, [&] { return NumberValue<int>(arg); });
    if (arg == "--handshake-timeout") return Assign(plan_.handshakeTimeout, [&] { return MillisValue(arg); });
    if (arg == "--call-timeout") return Assign(plan_.callTimeout, [&] { return MillisValue(arg); });
    if (arg == "--plugin") {
      auto path = Value(arg);
      if (!path) return std::unexpected(path.error());
      launch.command = {*path};
      return true;
    }
    if (arg == "--env") {
      auto entry = Value(arg);
      if (!entry) return std::unexpected(entry.error());
      const auto equals = entry->find('=');
      if (equals == std::string::npos) return Fail("--env needs NAME=VALUE");
      launch.environment.emplace_back(entry->substr(0, equals), entry->substr(equals + 1));
      return true;
    }

    if (arg == "--settings") {
      auto json = Value(arg);
      if (!json) return std::unexpected(json.error());
      auto applied = ApplySettingsJson(*json, settings_);
      if (!applied) return std::unexpected(applied.error());
      return true;
    }
    if (arg == "--api-key") return Assign(settings_.apiKey, [&] { return Value(arg); });
    if (arg == "--uid") return Assign(settings_.uid, [&] { return Value(arg); });
    if (arg == "--tenant") return Assign(settings_.tenant, [&] { return Value(arg); });
    if (arg == "--json-data") return Assign(settings_.jsonData, [&] { return Value(arg); });
    if (arg == "--datasource-id") return Assign(settings_.id, [&] { return NumberValue<std::int64_t>(arg); });
    if (arg == "--updated-ms")
      return Assign(settings_.lastUpdatedMs, [&] { return NumberValue<std::int64_t>(arg); });

    if (arg == "health") return Add(HealthCall{});
    if (arg == "metrics") return Add(MetricsCall{});
    if (arg == "stream") return Add(StreamCall{});
    if (arg == "chunked") return Add(ChunkedCall{});
    if (arg == "plugin-health") return Add(PluginHealthCall{});
    if (arg == "raw-size") {
      auto bytes = NumberValue<std::size_t>(arg);
      if (!bytes) return std::unexpected(bytes.error());
      return Add(RawSizeCall{*bytes});
    }
    if (arg == "wait") {
      auto duration = MillisValue(arg);
      if (!duration) return std::unexpected(duration.error());
      return Add(WaitCall{*duration});
    }
    if (arg == "query") return Query();
    if (arg == "resource") return Resource();
    return false;
  }

  Result<bool> Add(Call call) {
    plan_.steps.push_back({std::move(call), settings_});
    return true;
  }

  // query [--ref R] [--json MODEL] [--from T] [--to T] [--query-type Q] ...: "--ref" starts
  // a query, and so does "--json" when the current one has its model already; the time
  // range given holds for the current query and the ones after it in this call.
  Result<bool> Query() {
    QueryCall call;
    std::int64_t fromMs = defaultFromMs_;
    std::int64_t toMs = defaultToMs_;
    bool hasModel = false;
    const auto start = [&](std::string refId) {
      call.queries.push_back({.refId = std::move(refId), .fromMs = fromMs, .toMs = toMs});
      hasModel = false;
    };
    const auto current = [&]() -> QuerySpec& {
      if (call.queries.empty()) start(AutoRefId(0));
      return call.queries.back();
    };
    while (next_ < args_.size()) {
      const std::string arg = args_[next_];
      if (arg == "--ref") {
        ++next_;
        auto refId = Value(arg);
        if (!refId) return std::unexpected(refId.error());
        start(*refId);
      } else if (arg == "--json") {
        ++next_;
        auto model = Value(arg);
        if (!model) return std::unexpected(model.error());
        if (hasModel) start(AutoRefId(call.queries.size()));
        current().json = *model;
        hasModel = true;
      } else if (arg == "--from" || arg == "--to") {
        ++next_;
        auto when = TimeValue(arg);
        if (!when) return std::unexpected(when.error());
        (arg == "--from" ? fromMs : toMs) = *when;
        (arg == "--from" ? current().fromMs : current().toMs) = *when;
      } else if (arg == "--query-type") {
        ++next_;
        auto type = Value(arg);
        if (!type) return std::unexpected(type.error());
        current().queryType = *type;
      } else if (arg == "--max-data-points" || arg == "--interval-ms") {
        ++next_;
        auto number = NumberValue<std::int64_t>(arg);
        if (!number) return std::unexpected(number.error());
        (arg == "--interval-ms" ? current().intervalMs : current().maxDataPoints) = *number;
      } else {
        break;
      }
    }
    return Add(std::move(call));
  }

  // resource [--path P] [--method M] [--body B] [--header "Name: value"]...
  Result<bool> Resource() {
    ResourceCall call;
    while (next_ < args_.size()) {
      const std::string arg = args_[next_];
      Result<std::string> value;
      if (arg == "--path" || arg == "--method" || arg == "--body" || arg == "--header") {
        ++next_;
        value = Value(arg);
        if (!value) return std::unexpected(value.error());
      } else {
        break;
      }
      if (arg == "--path") call.resource.path = *value;
      if (arg == "--method") call.resource.method = *value;
      if (arg == "--body") call.resource.body = *value;
      if (arg == "--header") {
        const auto colon = value->find(':');
        if (colon == std::string::npos) return Fail("--header needs \"Name: value\"");
        const auto start = value->find_first_not_of(' ', colon + 1);
        call.resource.headers[value->substr(0, colon)].push_back(
            start == std::string::npos ? std::string() : value->substr(start));
      }
    }
    return Add(std::move(call));
  }

  const std::vector<std::string>& args_;
  std::chrono::system_clock::time_point now_;
  std::size_t next_ = 0;
  std::int64_t defaultFromMs_ = 0;
  std::int64_t defaultToMs_ = 0;
  Settings settings_;
  Plan plan_;
};

}  // namespace

Result<std::int64_t> ParseTime(std::string_view text, std::chrono::system_clock::time_point now) {
  if (text.starts_with("now")) return ParseRelative(text, now);
  if (text.find_first_not_of("-0123456789") == std::string_view::npos) {
    return ParseNumber<std::int64_t>(text, "time");
  }
  return ParseRfc3339(text);
}

Result<Plan> Parse(const std::vector<std::string>& args, std::chrono::system_clock::time_point now) {
  return Parser(args, now).Run();
}

std::string_view Usage() {
  return R"(usage: host-simulator [options] [settings] CALL... (--plugin PATH | -- COMMAND [ARG...])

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

settings (hold for the calls after them):
  --settings '{"id":1,"uid":"a","lastUpdatedMs":1000,"apiKey":"k","tenant":"t1"}'
  --api-key K  --datasource-id N  --uid U  --updated-ms N  --tenant T  --json-data JSON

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
