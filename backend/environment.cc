#include "backend/environment.h"

#include <cstdlib>

namespace backend::environment {

std::optional<std::string> Process(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace backend::environment
