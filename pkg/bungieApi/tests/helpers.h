#pragma once

#include <string_view>

#include "backend/log.h"
#include "pkg/bungieApi/bungieApi.h"
#include "tests/support/client.h"
#include "tests/support/https_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/replies.h"

namespace bungieApi::testing {

using testsupport::ClientOf;
using testsupport::Json;
using testsupport::kApiKey;
using testsupport::kNow;

// The one character history the paging tests read, and the instant its newest activity starts.
inline constexpr std::string_view kHistoryPath =
    "/Platform/Destiny2/3/Account/4611/Character/2305/Stats/Activities/";
inline constexpr std::int64_t kNewest = 1704067200;  // 2024-01-01T00:00:00Z

using CapturedLog = testsupport::LogCapture;

}  // namespace bungieApi::testing
