#include "tools/host-simulator/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hostsim::report {
namespace {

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

TEST(FrameTable, AFrameWithoutFieldsIsItsHeaderAlone) {
  const backend::Frame frame{.name = "empty", .refId = "B", .fields = {}};
  EXPECT_EQ(FrameTable(frame), "frame \"empty\" (refId \"B\"): 0 fields, 0 rows\n");
}

}  // namespace
}  // namespace hostsim::report
