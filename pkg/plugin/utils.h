#pragma once

#include "pkg/query/query.h"

namespace plugin {

// A model names a profile: a membership type other than 0 and a non-empty membership id.
bool validateQuery(const query::QueryModel& model);

}  // namespace plugin
