#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/frame.h"
#include "backend/result.h"

// A reader of the Arrow files the host layer writes, for the tools, tests and fuzzers that check
// them; the plugin itself only writes frames.
namespace arrow_reader {

// Key/value pairs in the order the file lists them.
using ArrowMetadata = std::vector<std::pair<std::string, std::string>>;

// A data-frame Arrow file as read back: the frame, and what the file says beside it.
struct DecodedArrow {
  backend::Frame frame;
  ArrowMetadata schemaMetadata;
  std::vector<ArrowMetadata> fieldMetadata;  // one per field of the frame
  std::size_t recordBatches = 0;
};

// Reads one Arrow IPC file the way Grafana reads a data frame: schema from the footer,
// record batches through the footer's blocks, with the same checks of framing, alignment and
// bounds. Reads the column types of Frame (any Timestamp unit, taken as nanoseconds as Grafana
// does; signed 64-bit Int; 64-bit FloatingPoint; Utf8; Bool); anything else is an error. A
// field the schema calls nullable becomes a field of std::optional values, its nulls from the
// validity bitmap, whose count of nulls must be the node's null count; a field that is not
// nullable is read as its values say, any validity bitmap unread, as Grafana reads it.
// Safe on arbitrary bytes: it never reads outside `file`.
backend::Result<DecodedArrow> DecodeArrowFile(std::string_view file);

// The frame alone, with its name and refId from the schema metadata.
backend::Result<backend::Frame> DecodeArrow(std::string_view file);

}  // namespace arrow_reader
