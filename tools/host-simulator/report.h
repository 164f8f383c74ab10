#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/frame.h"
#include "tools/host-simulator/connection.h"
#include "tools/host-simulator/handshake.h"
#include "tools/host-simulator/simulator.h"

// Readable and JSON forms of what the plugin answered.
namespace hostsim::report {

// A JSON string literal, escaped as reply bodies escape text.
std::string JsonString(std::string_view text);

// Builds one compact JSON object, members in the order added.
class JsonObject {
 public:
  JsonObject& Text(std::string_view key, std::string_view value);
  JsonObject& Number(std::string_view key, std::int64_t value);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Raw(std::string_view key, std::string_view json);  // a value already in JSON
  std::string Close() const { return body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_ = "{";
};

std::string_view HealthStatusName(backend::HealthStatus status);

// The frame as a table: a header line, a line of field names and types, one line per row.
std::string FrameTable(const backend::Frame& frame);
// A frame as JSON; a field whose metadata (when given, one per field) carries Grafana's "labels"
// or "config" has them under those keys, as the JSON objects they are, and so has the frame its
// "meta" from the schema's metadata.
std::string FrameJson(const backend::Frame& frame,
                      const std::vector<arrow_reader::ArrowMetadata>& fieldMetadata = {},
                      const arrow_reader::ArrowMetadata& schemaMetadata = {});
std::string HeadersJson(const backend::Headers& headers);

// Each result, as text (a heading and indented lines) or as the members of a JSON object.
std::string Text(const backend::CheckHealthResult& reply);
std::string Text(const QueryReply& reply);
std::string Text(const ResourceReply& reply);
std::string Text(const RpcFailure& failure);
std::string Text(const StopReport& stop);

void Members(JsonObject& object, const backend::CheckHealthResult& reply);
void Members(JsonObject& object, const QueryReply& reply);
void Members(JsonObject& object, const ResourceReply& reply);
void Members(JsonObject& object, const RpcFailure& failure);
void Members(JsonObject& object, const StopReport& stop);

}  // namespace hostsim::report
