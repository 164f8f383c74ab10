/*
 * Picks the loopback port to serve on. RangeFromEnvironment turns two environment variables into
 * checked bounds, and Choose walks those bounds from a random start, probing a port before it
 * hands it to the caller's callback. Failures come back as Result values, and no state is kept
 * between calls.
 */
#include "backend/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>

namespace backend::ports {
namespace {

Result<int> PortVariable(const environment::Reader& variable, const char* name, int fallback) {
  const auto text = variable(name);
  if (!text || text->empty()) {
    return fallback;
  }
  int port = 0;
  // from_chars accepts no leading space or plus sign and reports overflow; the end check refuses
  // trailing text, so "10000x" fails instead of passing as 10000.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (error != std::errc() || end != text->data() + text->size() || port < 1 || port > 65535) {
    return Fail(std::string("invalid ") + name + ": \"" + *text + "\"");
  }
  return port;
}

bool Taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Without a probe socket the port counts as free, which leaves the decision to `serve`.
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return taken;
}

}  // namespace

Result<Range> RangeFromEnvironment(const environment::Reader& variable) {
  const Range defaults;
  auto min = PortVariable(variable, "PLUGIN_MIN_PORT", defaults.min);
  if (!min) {
    return std::unexpected(min.error());
  }
  auto max = PortVariable(variable, "PLUGIN_MAX_PORT", defaults.max);
  if (!max) {
    return std::unexpected(max.error());
  }
  if (*min > *max) {
    return Fail("PLUGIN_MIN_PORT is above PLUGIN_MAX_PORT");
  }
  return Range{.min = *min, .max = *max};
}

Result<int> Choose(const Range& range, const std::function<bool(int port)>& serve) {
  const int count = range.max - range.min + 1;
  std::random_device seed;
  const int first = std::uniform_int_distribution<int>(0, count - 1)(seed);
  for (int i = 0; i < count; ++i) {
    // With 10000..10004 and first = 3 the order is 10003, 10004, 10000, 10001, 10002.
    const int candidate = range.min + (first + i) % count;
    if (!Taken(candidate) && serve(candidate)) {
      return candidate;
    }
  }
  return Fail("no free port in " + std::to_string(range.min) + ".." + std::to_string(range.max));
}

}  // namespace backend::ports
