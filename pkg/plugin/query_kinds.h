#pragma once

#include <string_view>
#include <vector>

#include "backend/context.h"
#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"

namespace plugin {

class Datasource;

// The frames a query kind answers with, or why it could not.
using QueryFrames = backend::Result<std::vector<backend::Frame>>;

// One kind of data query, picked by the query's "queryType": `run` decodes the query's JSON into
// the kind's model (with the model's own validation) and hands it to the kind's handler. Add a
// kind as a row of the table in query_kinds.cc (see RunKind), with its model, handler and frame
// beside the activities kind's in pkg/query.
struct QueryKind {
  std::string_view queryType;
  QueryFrames (*run)(const Datasource& datasource, const backend::DataQuery& query,
                     const backend::Context& context);
};

// The kind of `queryType`, or null when there is none.
const QueryKind* FindQueryKind(std::string_view queryType);

// One query's answer: its kind's frames, or its failure with the status and error source that
// the failure's cause maps to (AnswerOfFailure).
backend::DataResponse AnswerQuery(const Datasource& datasource, const backend::DataQuery& query,
                                  const backend::Context& context);

// The failed answer to a query: the message as it is, the status and source by its cause.
backend::DataResponse AnswerOfFailure(const backend::Error& error);

// The protocol's error sources.
inline constexpr std::string_view kPluginErrorSource = "plugin";
inline constexpr std::string_view kDownstreamErrorSource = "downstream";

}  // namespace plugin
