#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bungieApi {

// "[Log] yy-mm-dd hh:mm:ss [ERROR] <message>\n" in local time, no colour codes.
std::string FormatConsoleError(std::string_view message, std::chrono::system_clock::time_point when);

// Writes that line to standard output at once, which the host runtime relays to the host.
void ConsoleError(std::string_view message);

}  // namespace bungieApi
