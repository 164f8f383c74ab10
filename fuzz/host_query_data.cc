// QueryDataRequest from raw bytes, through the adapters to a keyless data source: every query
// is answered once, under its ref ID, with an error and status 400, and the answer converts
// back for the host.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/host_requests.h"

// Parses the input as one request message, checks that converting it is stable, and has a data
// source instance with its key erased answer it. The answer is then checked in three forms: as the
// handler returned it, as the protobuf message made from it, and as read back from that message.
// Logs are silenced once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceHostLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pluginv2::QueryDataRequest received;
  // Returning -1 keeps libFuzzer from adding bytes that do not parse to the corpus.
  if (!received.ParseFromArray(data, static_cast<int>(size))) return -1;
  fuzz::RequireStableConversion(received);

  const auto request = backend::adapters::FromProto(received);
  auto instance = fuzz::KeylessInstance(request.pluginContext);
  if (!instance) return 0;
  const auto response = fuzz::As<backend::QueryDataHandler>(*instance).QueryData(request);
  fuzz::Require(response.has_value(), "QueryData never fails");

  // A set, since queries may repeat a ref ID: queries A, A and B need two answers, not three, and
  // a request without queries needs none.
  std::set<std::string> refIds;
  for (const auto& query : request.queries) refIds.insert(query.refId);
  fuzz::Require(response->responses.size() == refIds.size(), "one answer per ref ID");
  for (const auto& refId : refIds) {
    const auto found = response->responses.find(refId);
    fuzz::Require(found != response->responses.end(), "every ref ID answered");
    fuzz::Require(found->second.status == 400 && !found->second.error.empty() && found->second.frames.empty(),
                  "without a key every query fails with status 400 and no frames");
  }

  const auto wire = backend::adapters::ToProto(*response);
  fuzz::Require(static_cast<std::size_t>(wire.responses_size()) == refIds.size(),
                "the wire answer keeps every ref ID");
  for (const auto& [refId, answer] : wire.responses()) {
    fuzz::Require(answer.status() == 400 && answer.frames_size() == 0, "the wire answer keeps status 400");
  }
  // As the host simulator reads it back.
  const auto readBack = backend::adapters::FromProto(wire);
  fuzz::Require(readBack.size() == refIds.size(), "the answer read back keeps every ref ID");
  for (const auto& [refId, answer] : readBack) {
    // at throws for a ref ID the handler never answered, so an altered key stops the run too.
    const auto& sent = response->responses.at(refId);
    fuzz::Require(answer.status == sent.status && answer.error == sent.error &&
                      answer.errorSource == sent.errorSource && answer.frames.empty(),
                  "the answer reads back as sent");
  }
  return 0;
}
