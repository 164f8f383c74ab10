#pragma once

#include <chrono>
#include <cstdint>

#include "backend/types.h"

namespace testsupport {

// A call's context for data source `id` as last saved at `updatedMs`: what the instance manager
// keys its instances on.
inline backend::PluginContext ContextFor(std::int64_t id, std::int64_t updatedMs) {
  backend::DataSourceInstanceSettings settings;
  settings.id = id;
  settings.updated = backend::Milliseconds(std::chrono::milliseconds(updatedMs));
  backend::PluginContext context;
  context.dataSourceInstanceSettings = settings;
  return context;
}

}  // namespace testsupport
