#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A TCP socket listening on 127.0.0.1 at a port the kernel picked, for servers that speak raw
// sockets; fd is -1 when it could not be made.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

inline LoopbackListener ListenOnLoopback(int backlog = 16) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return {};
  }
  return {.fd = fd, .port = ntohs(address.sin_port)};
}

}  // namespace testsupport
