#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/history.h"
#include "pkg/query/history.h"
#include "pkg/query/query.h"

namespace testsupport {

// Rows of the "response" frame over decoded records, in the order given; the i-th row's
// character text is characters[i] (the empty text past its end). Holds what the rows point to.
class ResponseRows {
 public:
  explicit ResponseRows(std::span<const models::DestinyHistoricalStatsPeriodGroup> activities,
                        std::vector<std::string> characters = {})
      : characters_(std::move(characters)) {
    characters_.resize(std::max(characters_.size(), activities.size()));
    held_.reserve(activities.size());
    for (const auto& activity : activities) held_.push_back(query::HeldActivity::From(activity));
    rows_.reserve(held_.size());
    for (std::size_t i = 0; i < held_.size(); ++i)
      rows_.push_back({.activity = &held_[i], .character = &characters_[i]});
  }
  ResponseRows(const ResponseRows&) = delete;
  ResponseRows& operator=(const ResponseRows&) = delete;

  std::span<const query::ActivityRow> rows() const { return rows_; }

 private:
  std::vector<std::string> characters_;
  std::vector<query::HeldActivity> held_;
  std::vector<query::ActivityRow> rows_;
};

// The "response" frame of those rows.
inline backend::Frame ResponseFrameOf(std::span<const models::DestinyHistoricalStatsPeriodGroup> activities,
                                      bool characterColumn, query::DefinitionNames& names,
                                      std::vector<std::string> characters = {}) {
  const ResponseRows rows(activities, std::move(characters));
  return query::BuildResponseFrameOfRows(rows.rows(), characterColumn, names);
}

}  // namespace testsupport
