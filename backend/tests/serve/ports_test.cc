/*
 * Checks how the port range is read from variables and how a port is then picked from it. Choose
 * walks the range and offers ports to a callback, which stands for the attempt to serve: returning
 * true takes the port and ends the walk, returning false moves on. Ports bound by another socket
 * are passed over without being offered, so the tests allow for ports that happen to be busy on
 * the machine.
 */
#include "backend/ports.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace backend::ports {
namespace {

// The returned reader owns the map, so it stays valid after the call that built it. A name not in
// the map reads as unset.
environment::Reader Variables(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(PortRange, FromTheHostsVariablesOrItsDefaults) {
  const auto defaults = RangeFromEnvironment(Variables({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->min, 10000);
  EXPECT_EQ(defaults->max, 25000);
  // Equal bounds are valid and mean a range of exactly one port.
  const auto given =
      RangeFromEnvironment(Variables({{"PLUGIN_MIN_PORT", "4000"}, {"PLUGIN_MAX_PORT", "4000"}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->min, 4000);
  EXPECT_EQ(given->max, 4000);

  // The error texts are compared whole, and those for a bad value quote it. 65536 is one above the
  // highest port number, and 5001 with 5000 is a pair whose values are valid one by one but not
  // together.
  struct Case {
    std::map<std::string, std::string> variables;
    std::string error;
  };
  for (const auto& [variables, error] : std::vector<Case>{
           {{{"PLUGIN_MIN_PORT", "abc"}}, R"(invalid PLUGIN_MIN_PORT: "abc")"},
           {{{"PLUGIN_MIN_PORT", "0"}}, R"(invalid PLUGIN_MIN_PORT: "0")"},
           {{{"PLUGIN_MAX_PORT", "65536"}}, R"(invalid PLUGIN_MAX_PORT: "65536")"},
           {{{"PLUGIN_MAX_PORT", "12x"}}, R"(invalid PLUGIN_MAX_PORT: "12x")"},
           {{{"PLUGIN_MIN_PORT", "5001"}, {"PLUGIN_MAX_PORT", "5000"}},
            "PLUGIN_MIN_PORT is above PLUGIN_MAX_PORT"},
       }) {
    const auto range = RangeFromEnvironment(Variables(variables));
    ASSERT_FALSE(range) << error;
    EXPECT_EQ(range.error().message, error);
  }
}

TEST(ChoosePort, OffersEachPortOnceAndTakesTheFirstServed) {
  const Range range{.min = 47000, .max = 47009};
  std::vector<int> offered;
  // Refusing each offer makes Choose go through the entire range and then fail.
  const auto refused = Choose(range, [&](int port) {
    offered.push_back(port);
    return false;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no free port in 47000..47009");
  // Ports something else holds on this machine are skipped; the rest come once each, in order
  // around the range from wherever the choice began.
  EXPECT_EQ(std::set<int>(offered.begin(), offered.end()).size(), offered.size());
  ASSERT_FALSE(offered.empty());
  // Distance from the first offer, counted around the ten ports. If the first was 47007, then
  // 47009 is at 2, 47000 at (-7 + 10) % 10 = 3 and 47006 at 9. Distances that keep rising mean the
  // walk wraps at most once and never steps back.
  const auto aroundFromFirst = [&](int port) { return (port - offered.front() + 10) % 10; };
  for (std::size_t i = 1; i < offered.size(); ++i) {
    EXPECT_LT(aroundFromFirst(offered[i - 1]), aroundFromFirst(offered[i])) << "in order around the range";
  }

  int calls = 0;
  // Refuses the first offer and takes the second, so a count of 2 shows that Choose stopped there.
  const auto chosen = Choose(range, [&](int) { return ++calls == 2; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(calls, 2);
  EXPECT_GE(*chosen, range.min);
  EXPECT_LE(*chosen, range.max);
}

TEST(ChoosePort, SkipsAPortAlreadyBound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, which lets the system pick a free one; getsockname then tells which.
  // The socket stays open until Choose has returned, so the port is busy throughout.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  bool offered = false;
  // The assignment also yields true, so the callback would accept the port if it were ever asked.
  const auto chosen = Choose({.min = port, .max = port}, [&](int) { return offered = true; });
  ::close(fd);
  EXPECT_FALSE(chosen);
  EXPECT_FALSE(offered);
}

}  // namespace
}  // namespace backend::ports
