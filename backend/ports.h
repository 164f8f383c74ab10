#pragma once

#include <functional>

#include "backend/environment.h"
#include "backend/result.h"

// The port a plugin serves the host on, chosen from the range the host allows.
namespace backend::ports {

struct Range {
  int min = 10000;
  int max = 25000;
};

// PLUGIN_MIN_PORT..PLUGIN_MAX_PORT, each defaulting to the host's own bound; fails on a value
// that is not a port, and on an empty range.
Result<Range> RangeFromEnvironment(const environment::Reader& variable);

// Offers each port of `range` once, in order from a random one so that plugins started together
// rarely race for the same port, skipping ports already bound on loopback (cheaper and quieter
// than a failed server start); the first port `serve` takes is the result.
Result<int> Choose(const Range& range, const std::function<bool(int port)>& serve);

}  // namespace backend::ports
