// host-simulator: starts a backend plugin as Grafana does and makes the calls named on
// the command line; see cli.cc for the syntax.
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "tools/host-simulator/cli.h"
#include "tools/host-simulator/report.h"
#include "tools/host-simulator/simulator.h"

namespace {

using hostsim::report::JsonObject;

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the step's type. A step type without a lambda does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Prints each result as a text section or as one JSON line.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  bool Json() const { return json_; }

  // Callers pass both forms and the mode picks one. The text must bring its own final newline, as
  // none is added here, while the JSON form gets one.
  void Section(std::string_view heading, const std::string& text, const JsonObject& object) const {
    if (json_) {
      std::cout << object.Close() << '\n';
    } else {
      std::cout << "== " << heading << '\n' << text;
    }
    // Flushed each time, so that a program reading the output through a pipe gets each result as
    // it is made.
    std::cout.flush();
  }

 private:
  bool json_;
};

JsonObject CallObject(std::string_view call, bool ok) {
  JsonObject object;
  object.Text("call", call).Bool("ok", ok);
  return object;
}

// Always returns false, so a step can report its failure and return in one statement.
bool PrintFailure(const Printer& printer, std::string_view call, const std::string& heading,
                  const hostsim::RpcFailure& failure) {
  auto object = CallObject(call, false);
  hostsim::report::Members(object, failure);
  printer.Section(heading, hostsim::report::Text(failure), object);
  return false;
}

// Prints one result; true when the call went through.
template <class Reply>
bool PrintResult(const Printer& printer, std::string_view call, const std::string& heading,
                 const hostsim::RpcResult<Reply>& result) {
  if (!result) return PrintFailure(printer, call, heading, result.error());
  // Only the form printed is made: a large frame's table takes a while.
  auto object = CallObject(call, true);
  if (printer.Json()) hostsim::report::Members(object, *result);
  printer.Section(heading, printer.Json() ? std::string() : hostsim::report::Text(*result), object);
  return true;
}

// Each stream-like call must be refused as unimplemented.
bool PrintUnserved(const Printer& printer, hostsim::HostConnection& connection, hostsim::UnservedCall call,
                   const hostsim::DataSource& source) {
  const auto result = connection.Call(call, source);
  // Success is inverted here: an OK answer counts as a failure, and so does an error with any code
  // other than UNIMPLEMENTED. The "ok" member says whether the refusal was as expected, not
  // whether the call went through.
  const bool expected = !result && result.error().code == grpc::StatusCode::UNIMPLEMENTED;
  auto object = CallObject(hostsim::Name(call), expected);
  std::string text;
  if (result) {
    // An RpcFailure exists only on failure, so the status members for an OK answer are written by
    // hand.
    object.Number("grpcCode", 0).Text("grpcStatus", "OK");
    text = "answered OK (expected UNIMPLEMENTED)\n";
  } else {
    hostsim::report::Members(object, result.error());
    text = hostsim::report::Text(result.error());
  }
  printer.Section(std::string(hostsim::Name(call)), text, object);
  return expected;
}

// Runs one step and prints its outcome. The result feeds the exit code, so each lambda returns
// true only when its step went as the simulator expects.
bool RunStep(const Printer& printer, hostsim::HostConnection& connection, const hostsim::cli::Step& step) {
  namespace cli = hostsim::cli;
  const auto& source = step.source;
  return std::visit(
      Overloaded{
          [&](const cli::HealthCall&) {
            return PrintResult(printer, "health", "health", connection.CheckHealth(source));
          },
          [&](const cli::QueryCall& call) {
            return PrintResult(printer, "query",
                               "query (" + std::to_string(call.queries.size()) + " queries)",
                               connection.QueryData(source, call.queries));
          },
          [&](const cli::ResourceCall& call) {
            return PrintResult(printer, "resource",
                               "resource " + call.resource.method + " \"" + call.resource.path + "\"",
                               connection.CallResource(source, call.resource));
          },
          [&](const cli::MetricsCall&) {
            const auto metrics = connection.CollectMetrics();
            if (!metrics) return PrintFailure(printer, "metrics", "metrics", metrics.error());
            auto object = CallObject("metrics", true);
            object.Text("prometheus", *metrics);
            printer.Section("metrics (" + std::to_string(metrics->size()) + " bytes)", *metrics, object);
            return true;
          },
          [&](const cli::RawSizeCall& call) {
            // Sends a single query, "A", whose JSON is padded to the wanted size. The message as a
            // whole is somewhat larger, because the context and the other fields come on top.
            const auto result =
                connection.QueryData(source, {hostsim::HostQuery("A", hostsim::PaddedQueryJson(call.bytes))});
            // The returned bool is ignored on purpose: a RESOURCE_EXHAUSTED answer is printed as a
            // failed call but still counts as a passed step.
            PrintResult(printer, "raw-size", "raw-size " + std::to_string(call.bytes), result);
            // Refusing an oversized message is one of the answers this probe looks for.
            return result.has_value() || result.error().code == grpc::StatusCode::RESOURCE_EXHAUSTED;
          },
          [&](const cli::StreamCall&) {
            bool all = true;
            for (const auto call : {hostsim::UnservedCall::SubscribeStream, hostsim::UnservedCall::RunStream,
                                    hostsim::UnservedCall::PublishStream}) {
              // The call stands before `&& all`, so a failure does not short-circuit the remaining
              // calls; all three are made and printed.
              all = PrintUnserved(printer, connection, call, source) && all;
            }
            return all;
          },
          [&](const cli::ChunkedCall&) {
            return PrintUnserved(printer, connection, hostsim::UnservedCall::QueryChunkedData, source);
          },
          [&](const cli::PluginHealthCall& call) {
            const auto status = connection.HealthServiceCheck(call.service);
            if (!status) return PrintFailure(printer, "plugin-health", "plugin-health", status.error());
            auto object = CallObject("plugin-health", true);
            constexpr std::array<std::string_view, 4> kNames = {"UNKNOWN", "SERVING", "NOT_SERVING",
                                                                "SERVICE_UNKNOWN"};
            // The range test guards the array index. A status of 7 prints as "?", and the JSON
            // form still carries the number.
            const auto name = *status >= 0 && *status < 4 ? kNames[*status] : std::string_view("?");
            object.Text("service", call.service).Number("servingStatus", *status).Text("status", name);
            printer.Section("plugin-health \"" + call.service + "\"", std::string(name) + "\n", object);
            return true;
          },
          [&](const cli::WaitCall& call) {
            // Only this thread sleeps; the stream readers go on gathering the plugin's output
            // meanwhile.
            std::this_thread::sleep_for(call.duration);
            return true;
          },
      },
      step.call);
}

void PrintOutput(const Printer& printer, std::string_view event, std::string_view heading,
                 const std::string& text) {
  // Text mode adds a final newline if one is missing, so that the next heading starts on its own
  // line. The JSON form carries the text unchanged.
  printer.Section(heading, text.empty() || text.ends_with('\n') ? text : text + "\n",
                  JsonObject().Text("event", event).Text("data", text));
}

// Returns the exit code: 0 when everything went as expected or help was asked for, 2 for missing
// or wrong arguments, and 1 when the start, the handshake, a step or the plugin's exit failed.
int Run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << hostsim::cli::Usage();
    return args.empty() ? 2 : 0;
  }
  auto plan = hostsim::cli::Parse(args);
  if (!plan) {
    std::cerr << "host-simulator: " << plan.error().message << "\n\n" << hostsim::cli::Usage();
    return 2;
  }
  const Printer printer(plan->jsonOutput);

  auto simulator = hostsim::HostSimulator::Spawn(plan->launch);
  if (!simulator) {
    printer.Section(
        "start", "failed: " + simulator.error().message + "\n",
        JsonObject().Text("event", "start").Bool("ok", false).Text("error", simulator.error().message));
    // Without a process there is nothing to stop and no output to show, so this is the one failure
    // that returns early.
    return 1;
  }
  auto& sim = **simulator;
  // Gathers the outcome from here on. Later failures clear it but do not return, so the plugin is
  // still stopped and its output still printed.
  bool ok = true;
  if (auto connected = sim.Connect(plan->handshakeTimeout); !connected) {
    ok = false;
    printer.Section(
        "handshake", "failed: " + connected.error().message + "\n",
        JsonObject().Text("event", "handshake").Bool("ok", false).Text("error", connected.error().message));
  } else {
    const auto& handshake = sim.Announced();
    printer.Section("handshake", handshake.line + "\n",
                    JsonObject()
                        .Text("event", "handshake")
                        .Bool("ok", true)
                        .Text("line", handshake.line)
                        .Text("network", handshake.network)
                        .Text("address", handshake.address));
    // Must come before the steps, as each call works out its deadline from this value when it
    // starts.
    sim.Connection().SetCallTimeout(plan->callTimeout);
    // RunStep stands first, so the later steps run even after one has failed.
    for (const auto& step : plan->steps) ok = RunStep(printer, sim.Connection(), step) && ok;
  }

  // Stopped before any output is printed, so that what the plugin writes while shutting down can
  // be included.
  const auto stop = sim.Stop();
  auto exitObject = JsonObject().Text("event", "exit").Bool("ok", stop.exit.Clean());
  hostsim::report::Members(exitObject, stop);
  printer.Section("exit", hostsim::report::Text(stop), exitObject);
  ok = ok && stop.exit.Clean();

  // There is a connection to ask only if Connect succeeded; the raw pipe below is shown either
  // way.
  if (plan->showStdout && sim.Connected()) {
    PrintOutput(printer, "stdout", "stdout relay", sim.Connection().RelayedStdout());
  }
  if (plan->showStdout) {
    // Past the handshake line the host reads stdout only to throw it away.
    const auto raw = sim.Process().Stdout();
    // The first line is the handshake, printed above: "line\nrest" leaves "rest". Without a
    // newline, the whole text is shown, which helps when the plugin never completed its
    // announcement.
    const auto newline = raw.find('\n');
    PrintOutput(printer, "stdout-pipe", "stdout pipe after the handshake",
                newline == std::string::npos ? raw : raw.substr(newline + 1));
  }
  // A named file takes the place of printing. Without one, stderr is printed here unless
  // passStderr is set.
  if (const auto& file = plan->stderrFile) {
    // Binary mode keeps the plugin's bytes as they are, with no newline translation on Windows.
    std::ofstream(*file, std::ios::binary) << sim.Process().Stderr();
  } else if (!plan->launch.passStderr) {
    PrintOutput(printer, "stderr", "plugin stderr", sim.Process().Stderr());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Skips the program name, so args[0] is the first real argument.
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {  // from the standard library or gRPC, e.g. out of memory
    std::cerr << "host-simulator: " << error.what() << '\n';
    return 1;
  }
}
