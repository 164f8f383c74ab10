#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/result.h"

namespace hostsim {

// The plugin's announcement on its first stdout line, checked as the host's plugin client
// checks it.
struct Handshake {
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;  // "tcp" or "unix"
  std::string address;  // "host:port" or a socket path
  std::string protocol;
  std::string serverCertificate;
  std::string line;  // as read, without the line end

  // The address in gRPC's target syntax.
  std::string GrpcTarget() const;
};

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kDefaultAppVersions[] = {2};

// Trims blanks, splits on "|" and checks the core version, the application version (one of
// `appVersions`), the network and the protocol ("grpc"; a missing field means the old
// net/rpc protocol, which the host refuses).
backend::Result<Handshake> ParseHandshake(std::string_view line,
                                          std::span<const int> appVersions = kDefaultAppVersions);

}  // namespace hostsim
