/*
 * Builds a stamped error line and hands it to standard output through write, bypassing stdio so
 * that no buffer holds it back.
 */
#include "pkg/bungieApi/console.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace bungieApi {

std::string FormatConsoleError(std::string_view message, std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::array<char, 32> stamp{};
  // The stamp takes 17 of the 32 bytes; strftime's count leaves out the terminating null, so none
  // enters the line.
  const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%y-%m-%d %H:%M:%S", &local);
  std::string line = "[Log] ";
  line.append(stamp.data(), length);
  line += " [ERROR] ";
  line += message;
  line += '\n';
  return line;
}

void ConsoleError(std::string_view message) {
  const std::string line = FormatConsoleError(message, std::chrono::system_clock::now());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    // A signal arrived before any byte was written, so the same rest is tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to write: the line is lost, as a console line may be
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace bungieApi
