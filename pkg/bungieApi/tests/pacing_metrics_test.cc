#include <gtest/gtest.h>

#include "backend/metrics.h"
#include "pkg/bungieApi/pacing.h"

namespace bungieApi {
namespace {

// Each request the pacing holds back counts once; one sent at once counts nothing.
TEST(PacingMetrics, CountsTheRequestsHeldBack) {
  RequestPacing pacing(4);  // one request every 250 ms: long enough that each later one waits
  const backend::Context context;
  const double before = backend::metrics::ThrottleWaits().Value();
  ASSERT_TRUE(pacing.AwaitSlot(context));
  EXPECT_EQ(backend::metrics::ThrottleWaits().Value(), before);
  ASSERT_TRUE(pacing.AwaitSlot(context));
  ASSERT_TRUE(pacing.AwaitSlot(context));
  EXPECT_EQ(backend::metrics::ThrottleWaits().Value(), before + 2);

  pacing.HoldOrigin("https://example.test", std::chrono::milliseconds(20));
  ASSERT_TRUE(pacing.AwaitOrigin(context, "https://example.test"));
  EXPECT_EQ(backend::metrics::ThrottleWaits().Value(), before + 3);
}

}  // namespace
}  // namespace bungieApi
