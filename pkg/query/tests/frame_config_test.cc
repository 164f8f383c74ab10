// The field config of the "response" frame: units on the time and duration columns, none
// elsewhere, with values and value types untouched.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/query/query.h"
#include "tests/support/response_rows.h"
#include "tools/arrow-reader/arrow_reader.h"

namespace query {
namespace {

// Finds no name for any hash or mode, so the frames here are built without definition tables.
class NoNames final : public DefinitionNames {
 public:
  std::optional<std::string> ModeName(std::int64_t) override { return std::nullopt; }
  std::optional<std::string> ActivityName(std::int64_t) override { return std::nullopt; }
};

// Fills the duration by value and the standing by display text, and leaves every other stat
// absent; operator[] creates the two entries.
models::DestinyHistoricalStatsPeriodGroup Game(std::int64_t start, double seconds, std::string standing) {
  models::DestinyHistoricalStatsPeriodGroup activity;
  activity.Period = {start, 0};
  activity.Values["activityDurationSeconds"].Basic.Value = seconds;
  activity.Values["standing"].Basic.DisplayValue = std::move(standing);
  return activity;
}

// Keyed by name, so of two fields with one name the later would win.
std::map<std::string, std::string> UnitsByField(const backend::Frame& frame) {
  std::map<std::string, std::string> units;
  for (const auto& field : frame.fields) units[field.name] = field.config.unit;
  return units;
}

TEST(ResponseFrameConfigTest, TimesAndDurationCarryUnitsWithTheirValuesUnchanged) {
  NoNames names;
  const std::vector activities{Game(1714817472, 8864.9, "Victory"), Game(1714810000, 0, "")};
  // The second frame has no activities: the units must be there even when the columns are empty.
  for (const auto& frame : {testsupport::ResponseFrameOf(activities, true, names),
                            testsupport::ResponseFrameOf({}, false, names)}) {
    auto units = UnitsByField(frame);
    // A missing column fails here too, since operator[] then yields an empty unit.
    EXPECT_EQ(units["Time"], "dateTimeAsSystem");
    EXPECT_EQ(units["End time"], "dateTimeAsSystem");
    EXPECT_EQ(units["Activity duration"], "s");
    for (const auto& [name, unit] : units) {
      if (name != "Time" && name != "End time" && name != "Activity duration") {
        EXPECT_EQ(unit, "") << name;
      }
    }
  }
  // The fields are read by position, 2 being the duration. Its 8864.9 seconds come out as 8864,
  // cut to whole seconds and not rounded to 8865, and std::get throws if the column holds another
  // value type.
  const auto frame = testsupport::ResponseFrameOf(activities, true, names);
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(frame.fields[2].values),
            (std::vector<std::int64_t>{8864, 0}));
}

TEST(ResponseFrameConfigTest, TheConfigTravelsAsGrafanasConfigMetadataOfEachField) {
  NoNames names;
  const std::vector activities{Game(1714817472, 1799, "")};
  // Encodes the frame to Arrow and reads it back, so the checks see the metadata in the file and
  // not the frame's own config.
  const auto file = backend::EncodeArrow(testsupport::ResponseFrameOf(activities, false, names));
  ASSERT_TRUE(file.has_value());
  const auto decoded = arrow_reader::DecodeArrowFile(*file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  std::map<std::string, std::optional<std::string>> configs;
  for (std::size_t i = 0; i < decoded->frame.fields.size(); ++i) {
    // Creates the entry before looking for the key, so a field without "config" metadata stays at
    // nullopt.
    auto& config = configs[decoded->frame.fields[i].name];
    for (const auto& [key, value] : decoded->fieldMetadata[i]) {
      if (key == "config") config = value;
    }
  }
  EXPECT_EQ(configs["Time"], R"({"unit":"dateTimeAsSystem"})");
  EXPECT_EQ(configs["End time"], R"({"unit":"dateTimeAsSystem"})");
  EXPECT_EQ(configs["Activity duration"], R"({"unit":"s"})");
  // A column without a unit carries no "config" key at all, not an empty JSON object.
  EXPECT_EQ(configs["PGCR ID"], std::nullopt);
  EXPECT_EQ(configs["Completed"], std::nullopt);
}

}  // namespace
}  // namespace query
