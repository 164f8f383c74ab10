#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// An HTTP proxy on 127.0.0.1 that answers CONNECT alone: whatever host the client names, the
// tunnel goes to 127.0.0.1:<upstreamPort> (a double standing in for that host). It keeps every
// byte the client sent it, the tunnel's included, so a test can tell what crossed it in clear.
class ConnectProxy {
 public:
  explicit ConnectProxy(int upstreamPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"
  // The CONNECT targets asked for, in order ("www.bungie.net:443").
  std::vector<std::string> Targets() const;
  // All that clients sent, the tunnels' bytes included.
  std::string ClientBytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
