/*
 * Runs ParseHandshake over two tables of plugin start-up lines, one whose lines must give a filled
 * Handshake and one whose lines must give an error with a stated reason.
 */
#include "tools/host-simulator/handshake.h"

#include <gtest/gtest.h>

namespace hostsim {
namespace {

// The trailing bar is optional. Blanks and a carriage return around the text do not reach the
// fields, but stay in the handshake's copy of the line. A unix path becomes a dial target by the
// prefix unix:, while a TCP address is used unchanged.
TEST(ParseHandshake, AcceptsWhatTheHostAccepts) {
  struct Case {
    std::string line;
    std::string network;
    std::string address;
    std::string target;
  };
  const Case cases[] = {
      {"1|2|unix|/tmp/plugin2983746105|grpc|", "unix", "/tmp/plugin2983746105", "unix:/tmp/plugin2983746105"},
      {"1|2|tcp|127.0.0.1:41234|grpc", "tcp", "127.0.0.1:41234", "127.0.0.1:41234"},
      {"  1|2|tcp|127.0.0.1:10000|grpc|\r", "tcp", "127.0.0.1:10000", "127.0.0.1:10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto handshake = ParseHandshake(c.line);
    ASSERT_TRUE(handshake) << handshake.error().message;
    EXPECT_EQ(handshake->coreVersion, 1);
    EXPECT_EQ(handshake->appVersion, 2);
    EXPECT_EQ(handshake->network, c.network);
    EXPECT_EQ(handshake->address, c.address);
    EXPECT_EQ(handshake->protocol, "grpc");
    EXPECT_EQ(handshake->GrpcTarget(), c.target);
    EXPECT_EQ(handshake->line, c.line);
  }
}

// A line of four fields names no protocol and is taken as netrpc, so it fails for the same reason
// as one that says netrpc. Three fields are too few to be read at all. Application versions on
// either side of 2 are refused.
TEST(ParseHandshake, RefusesWhatTheHostRefuses) {
  struct Case {
    std::string line;
    std::string reason;
  };
  const Case cases[] = {
      {"1|2|tcp", "unrecognized remote plugin message"},
      {"", "unrecognized remote plugin message"},
      {"2|2|tcp|127.0.0.1:1|grpc|", "incompatible core API version"},
      {"one|2|tcp|127.0.0.1:1|grpc|", "error parsing core protocol version"},
      {"1|1|tcp|127.0.0.1:1|grpc|", "incompatible application protocol version 1"},
      {"1|3|tcp|127.0.0.1:1|grpc|", "incompatible application protocol version 3"},
      {"1|2|udp|127.0.0.1:1|grpc|", "unknown address type: udp"},
      {"1|2|tcp||grpc|", "empty plugin address"},
      {"1|2|tcp|127.0.0.1:1", "unsupported plugin protocol: netrpc"},
      {"1|2|tcp|127.0.0.1:1|netrpc|", "unsupported plugin protocol: netrpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto handshake = ParseHandshake(c.line);
    ASSERT_FALSE(handshake);
    EXPECT_NE(handshake.error().message.find(c.reason), std::string::npos) << handshake.error().message;
  }
}

}  // namespace
}  // namespace hostsim
