#pragma once

// What the dashboard benchmarks share: the API double as a child process, its traffic figures,
// the plugin executable under the host simulator, and the plugin's CPU time and peak memory.
// Header only; each benchmark names QELMIRA_PLUGIN_PATH and QELMIRA_API_DOUBLE_PATH.
#include <httplib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "models/json.h"
#include "tests/support/double_process.h"
#include "tools/host-simulator/simulator.h"

namespace benchsupport {

// The API double as a child process, started with `arguments` beside its CA file; stopped when
// this goes.
class ApiDouble {
 public:
  explicit ApiDouble(const std::vector<std::string>& arguments)
      : process_(QELMIRA_API_DOUBLE_PATH,
                 std::filesystem::temp_directory_path() / ("bench-ca-" + std::to_string(getpid()) + ".pem"),
                 arguments) {}

  bool Ok() const { return process_.Ok(); }
  const std::string& Origin() const { return process_.Origin(); }
  std::string CaFile() const { return process_.CaFile().string(); }

  std::string Get(const std::string& path) const {
    httplib::Client client(Origin());
    client.set_ca_cert_path(CaFile());
    client.set_default_headers({{"x-api-key", "bench"}});
    auto reply = client.Get(path);
    return reply ? reply->body : std::string();
  }

 private:
  testsupport::DoubleProcess process_;
};

// The double's /double/traffic: requests by kind since the last reset, the most in flight at
// once and the most begun within any one second.
struct TrafficJson {
  std::map<std::string, std::int64_t> requests;
  std::int64_t maxInFlight = 0;
  std::int64_t maxPerSecond = 0;

  std::int64_t Total() const {
    std::int64_t total = 0;
    for (const auto& [kind, count] : requests) total += count;
    return total;
  }
};
constexpr auto JsonFields(models::For<TrafficJson> /*record*/) {
  return models::Fields(models::Member("requests", &TrafficJson::requests),
                        models::Member("maxInFlight", &TrafficJson::maxInFlight),
                        models::Member("maxPerSecond", &TrafficJson::maxPerSecond));
}

inline TrafficJson Traffic(const ApiDouble& api) {
  auto traffic = models::Decode<TrafficJson>(api.Get("/double/traffic"));
  return traffic ? *traffic : TrafficJson{};
}

inline std::string Requests(const TrafficJson& traffic) {
  std::string text;
  for (const auto& [kind, count] : traffic.requests) {
    text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

// The process's CPU time so far, and its peak RSS since the last reset.
inline double CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}
inline double PeakRssMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
inline void ResetPeakRss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The plugin executable against the double, its store in `cacheDir` ("off": none), with further
// settings from the environment.
inline backend::Result<std::unique_ptr<hostsim::HostSimulator>> LaunchPlugin(
    const ApiDouble& api, const std::string& cacheDir, std::map<std::string, std::string> settings = {}) {
  hostsim::LaunchOptions options;
  options.command = {QELMIRA_PLUGIN_PATH};
  options.plugin.id = "tarrowin-qelmira-datasource";
  options.environment = {{"QELMIRA_API_ORIGIN", api.Origin()},
                         {"SSL_CERT_FILE", api.CaFile()},
                         {"GF_PLUGIN_CACHE_DIR", cacheDir}};
  for (auto& setting : settings) options.environment.emplace_back(setting.first, std::move(setting.second));
  return hostsim::HostSimulator::Launch(options);
}

inline hostsim::DataSource Source(bool cache) {
  hostsim::DataSource source;
  source.settings.uid = "bench";
  source.settings.decryptedSecureJsonData["apiKey"] = "bench-key";
  source.settings.jsonData = cache ? R"({"historyCache":true})" : R"({"historyCache":false})";
  return source;
}

}  // namespace benchsupport
