/*
 * Turns the line a plugin announces itself with into a Handshake, or into an error for the first
 * check that fails. The line is trimmed and split on "|" into views of the caller's text, and the
 * fields that are kept are copied into strings, so the result does not depend on that text. For
 * example, "1|2|unix|/tmp/p|grpc" passes with the default versions, and GrpcTarget then gives
 * "unix:/tmp/p".
 */
#include "tools/host-simulator/handshake.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace hostsim {
namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A character that is not blank exists at this point, so the second search cannot fail.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Empty fields are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result is never empty.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

backend::Result<int> ParseVersion(std::string_view text, std::string_view what) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end is checked too: "2x"
  // is refused, as are an empty field, a leading blank and a number too large for int.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return backend::Fail("error parsing " + std::string(what) + " version \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

std::string Handshake::GrpcTarget() const { return network == "unix" ? "unix:" + address : address; }

backend::Result<Handshake> ParseHandshake(std::string_view line, std::span<const int> appVersions) {
  const auto trimmed = Trim(line);
  const auto parts = Split(trimmed, '|');
  if (parts.size() < 4) return backend::Fail("unrecognized remote plugin message: " + std::string(trimmed));

  Handshake handshake;
  handshake.line = std::string(line);
  auto core = ParseVersion(parts[0], "core protocol");
  if (!core) return std::unexpected(core.error());
  if (*core != kCoreProtocolVersion) {
    return backend::Fail("incompatible core API version with plugin: plugin version " +
                         std::string(parts[0]) + ", core version " + std::to_string(kCoreProtocolVersion));
  }
  auto app = ParseVersion(parts[1], "application protocol");
  if (!app) return std::unexpected(app.error());
  if (std::ranges::find(appVersions, *app) == appVersions.end()) {
    return backend::Fail("incompatible application protocol version " + std::to_string(*app));
  }
  handshake.coreVersion = *core;
  handshake.appVersion = *app;
  handshake.network = std::string(parts[2]);
  if (handshake.network != "tcp" && handshake.network != "unix") {
    return backend::Fail("unknown address type: " + handshake.network);
  }
  handshake.address = std::string(parts[3]);
  if (handshake.address.empty()) return backend::Fail("empty plugin address");
  // With just four fields the protocol becomes "netrpc", which the next check refuses by name.
  handshake.protocol = parts.size() > 4 ? std::string(parts[4]) : "netrpc";
  if (handshake.protocol != "grpc")
    return backend::Fail("unsupported plugin protocol: " + handshake.protocol);
  // Optional and stored as it stands; fields after the sixth are ignored.
  if (parts.size() > 5) handshake.serverCertificate = std::string(parts[5]);
  return handshake;
}

}  // namespace hostsim
