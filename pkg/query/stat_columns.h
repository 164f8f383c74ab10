#pragma once

// The stats a query may ask for by their Bungie ids: the one table of their names and field
// configs, and the check of a query's list.

#include <span>
#include <string>
#include <vector>

#include "backend/result.h"
#include "pkg/query/statistics.h"

namespace query {

// The most stats one query may ask for.
inline constexpr std::size_t kMostStats = 32;

// The columns of the asked stats, in the order asked: each known id by its name, unit and
// decimals, any other well-formed id by the id itself, since Bungie adds stats. A malformed id,
// one asked twice or more than kMostStats fail as bad input, naming the fault.
backend::Result<std::vector<statistics::StatColumn>> StatColumnsOf(std::span<const std::string> ids);

}  // namespace query
