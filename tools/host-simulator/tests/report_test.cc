/*
 * Compares two renderings of a data frame, the text table from FrameTable and the JSON from
 * FrameJson, with whole expected strings, so that a change of a single blank fails. The frames are
 * built by hand, one vector per column, and the vector's element type decides the type name that
 * is printed. FrameJson gets labels, config and meta separately, as Arrow metadata beside the
 * frame.
 */
#include "tools/host-simulator/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::report {
namespace {

// The widest cell may be a value or the heading: the 30 characters of the time value set the first
// column, while the 9 of the heading "n (int64)" outdo 1234567. The fields hold 1, 3 and 3 values,
// so the header line gives no row count and the short column is filled up with empty cells.
TEST(FrameTable, EveryColumnAsWideAsItsWidestCellWhereverItIs) {
  backend::Frame frame{.name = "response", .refId = "A", .fields = {}};
  frame.fields.push_back({"Time", std::vector<backend::Time>{backend::Time(std::chrono::seconds(1))}});
  frame.fields.push_back({"n", std::vector<std::int64_t>{7, 1234567, -1}});
  frame.fields.push_back({"Activity", std::vector<std::string>{"a", "", "Lost Sector"}});
  EXPECT_EQ(FrameTable(frame),
            "frame \"response\" (refId \"A\"): 3 fields, fields of unequal length\n"
            "| Time (time)                    | n (int64) | Activity (string) |\n"
            "| 1970-01-01T00:00:01.000000000Z | 7         | a                 |\n"
            "|                                | 1234567   |                   |\n"
            "|                                | -1        | Lost Sector       |\n");
}

// No fields count as 0 rows, not as unequal lengths, and no column line follows.
TEST(FrameTable, AFrameWithoutFieldsIsItsHeaderAlone) {
  const backend::Frame frame{.name = "empty", .refId = "B", .fields = {}};
  EXPECT_EQ(FrameTable(frame), "frame \"empty\" (refId \"B\"): 0 fields, 0 rows\n");
}

// Numbers, flags and nulls: a null is an empty cell in the table and null in JSON; a float64
// without a JSON form is named in a string.
TEST(FrameTable, NullsAreEmptyCellsAndJsonNull) {
  backend::Frame frame{.name = "statistics", .refId = "C", .fields = {}};
  frame.fields.push_back({"K/D", std::vector<std::optional<double>>{36.75, std::nullopt, 0.1}});
  frame.fields.push_back({"Won", std::vector<bool>{true, false, true}});
  frame.fields.push_back({"When", std::vector<std::optional<backend::Time>>{
                                      std::nullopt, backend::Time(std::chrono::seconds(2)), std::nullopt}});
  // An empty text and a null look the same in the table; the JSON keeps them apart as "" and null.
  frame.fields.push_back({"Mode", std::vector<std::optional<std::string>>{"", std::nullopt, "Raid"}});
  // Negative zero keeps its sign in both forms. Infinity and NaN have no number form in JSON, so
  // they become strings there.
  frame.fields.push_back({"x", std::vector<double>{-0.0, std::numeric_limits<double>::infinity(),
                                                   std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(FrameTable(frame),
            "frame \"statistics\" (refId \"C\"): 5 fields, 3 rows\n"
            "| K/D (nullable float64) | Won (bool) | When (nullable time)           | Mode (nullable string) "
            "| x (float64) |\n"
            "| 36.75                  | true       |                                |                        "
            "| -0          |\n"
            "|                        | false      | 1970-01-01T00:00:02.000000000Z |                        "
            "| +Inf        |\n"
            "| 0.1                    | true       |                                | Raid                   "
            "| NaN         |\n");
  // With empty metadata the labels, config and meta keys are left out altogether, not written as
  // null.
  EXPECT_EQ(FrameJson(frame, {}),
            R"({"name":"statistics","refId":"C","fields":[)"
            R"({"name":"K/D","type":"nullable float64","values":[36.75,null,0.1]},)"
            R"({"name":"Won","type":"bool","values":[true,false,true]},)"
            R"({"name":"When","type":"nullable time","values":[null,"1970-01-01T00:00:02.000000000Z",null]},)"
            R"({"name":"Mode","type":"nullable string","values":["",null,"Raid"]},)"
            R"({"name":"x","type":"float64","values":[-0,"+Inf","NaN"]}]})");
}

// Labels, field config and the frame's meta are JSON in the Arrow metadata: they are copied as
// they are, and other metadata keys are left out.
TEST(FrameJson, LabelsConfigAndMetaAsTheirJson) {
  backend::Frame frame{.name = "statistics", .refId = "A", .fields = {}};
  frame.fields.push_back({"Games", std::vector<std::int64_t>{2}});
  frame.fields.push_back({"K/D", std::vector<std::optional<double>>{std::nullopt}});
  // Metadata belongs to a field by position: the first entry goes with Games, the second with K/D.
  // Games has no config and so gets no config key. The name and refId appear once in the output
  // although both the frame and the metadata hold them.
  const std::vector<arrow_reader::ArrowMetadata> fields = {
      {{"name", "Games"}, {"labels", R"({"mode":"Strikes"})"}},
      {{"name", "K/D"}, {"labels", R"({"mode":"Raid"})"}, {"config", R"({"decimals":2})"}}};
  const arrow_reader::ArrowMetadata schema = {
      {"name", "statistics"}, {"refId", "A"}, {"meta", R"({"type":"timeseries-wide"})"}};
  EXPECT_EQ(FrameJson(frame, fields, schema),
            R"({"name":"statistics","refId":"A","meta":{"type":"timeseries-wide"},"fields":[)"
            R"({"name":"Games","type":"int64","labels":{"mode":"Strikes"},"values":[2]},)"
            R"({"name":"K/D","type":"nullable float64","labels":{"mode":"Raid"},"config":{"decimals":2},)"
            R"("values":[null]}]})");
}

}  // namespace
}  // namespace hostsim::report
