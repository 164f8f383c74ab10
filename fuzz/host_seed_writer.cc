// Writes seed files for the host-request fuzz targets: the requests the host simulator sends,
// built as it builds them and converted by the same adapters.
// Usage: fuzz_host_seed_writer <directory>, which holds host_check_health/, host_query_data/ and
// host_call_resource/.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backend/adapters.h"
#include "tools/host-simulator/requests.h"

namespace {

// Builds sample requests, turns them into protobuf messages and saves the raw bytes of each as a
// .bin file, the form the fuzz targets parse. main combines two data sources, one with a key and
// one without, and two queries into five files. Write makes no directory, so a missing one comes
// back as false and ends in exit code 1.
bool Write(const std::string& directory, const std::string& name, const google::protobuf::Message& message) {
  std::ofstream out(directory + "/" + name + ".bin", std::ios::binary);
  return message.SerializeToOstream(&out) && out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const hostsim::PluginIdentity plugin{.id = "tarrowin-qelmira-datasource"};
  // The key only shapes the seed's bytes: the targets erase it before they make an instance.
  hostsim::DataSource keyed;
  keyed.settings.decryptedSecureJsonData["apiKey"] = "fuzz-key";
  const hostsim::DataSource keyless;

  auto week =
      hostsim::HostQuery("A", R"({"profile":{"membershipType":3,"membershipId":"4611686018467284386"},)"
                              R"("characters":["2305843009301405848"],"activityMode":5})");
  // The range spans 604,800,000 ms, which is seven days of 86,400,000 ms.
  week.timeRange = hostsim::RangeMs(1'700'000'000'000, 1'700'604'800'000);
  // Cut off after the colon, so this query's JSON cannot be parsed; the seed pairs it with a
  // complete one.
  const auto malformed = hostsim::HostQuery("B", R"({"profile":)");

  using backend::adapters::ToProto;
  // Write stands left of && below so that it runs even after an earlier failure; the other way
  // round, one failed seed would skip the rest.
  bool written = true;
  written =
      Write(root + "/host_check_health", "simulator_keyed", ToProto(HealthRequest(plugin, keyed))) && written;
  written = Write(root + "/host_query_data", "simulator_two_queries",
                  ToProto(QueryRequest(plugin, keyed, {week, malformed}))) &&
            written;
  written =
      Write(root + "/host_query_data", "simulator_keyless", ToProto(QueryRequest(plugin, keyless, {week}))) &&
      written;
  written = Write(root + "/host_call_resource", "simulator_list_characters",
                  ToProto(ResourceRequest(plugin, keyed,
                                          {.path = "list-characters",
                                           .method = "POST",
                                           .headers = {{"Content-Type", {"application/json"}}},
                                           .body = R"({"membershipType":3,"membershipId":"46"})"}))) &&
            written;
  written = Write(root + "/host_call_resource", "simulator_list_modes",
                  ToProto(ResourceRequest(plugin, keyless, {.path = "list-activity-modes"}))) &&
            written;
  if (!written) std::fprintf(stderr, "%s: a seed could not be written\n", argv[0]);
  return written ? 0 : 1;
}
