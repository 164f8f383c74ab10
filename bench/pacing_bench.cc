// Pacing figures: bursts of 5, 19, 20 and 40 requests sent at once through the web API client,
// against a transport that answers each after a delay D, once unpaced and once under the
// process's default limit (20 in a window). For each burst it prints the wall time until the last
// reply in units of D for both, and what the pacing adds in units of the limiter's window, all
// from the same run; and the requests the pacing held back.
//
//   pacing_bench [--delay MS] [--rounds N]    (default 100 ms, 3 rounds; the median is shown)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/log.h"
#include "backend/metrics.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/pacing.h"
#include "pkg/bungieApi/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Answers every request with an empty success envelope after `delay`, as a distant server would.
class DelayedTransport : public bungieApi::Transport {
 public:
  explicit DelayedTransport(Clock::duration delay) : delay_(delay) {}
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest&) const override {
    std::this_thread::sleep_for(delay_);
    return bungieApi::HttpResponse{
        .status = 200, .body = R"({"ErrorCode":1,"ErrorStatus":"Success","Message":"Ok","Response":{}})"};
  }

 private:
  Clock::duration delay_;
};

// The client's debug line for every request would drown the table.
class Discard : public backend::log::Sink {
 public:
  void Write(std::string_view) override {}
};

struct Round {
  Seconds wall{};
  double held = 0;  // requests the pacing held back
};

// `burst` requests at once, each on its own thread, through a client with its own limiter.
Round Burst(int burst, Clock::duration delay, std::shared_ptr<bungieApi::RequestPacing> pacing) {
  const bungieApi::BungieAPI client(
      "bench-key", bungieApi::ClientOptions{.transport = std::make_shared<DelayedTransport>(delay),
                                            .pacing = std::move(pacing)});
  const double before = backend::metrics::ThrottleWaits().Value();
  std::latch start(burst + 1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < burst; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (auto reply = client.Get(backend::Context{}, "/Platform/Probe/"); !reply) {
        std::fprintf(stderr, "request failed: %s\n", reply.error().message.c_str());
        std::exit(1);
      }
    });
  }
  start.arrive_and_wait();
  const auto begin = Clock::now();
  threads.clear();
  return Round{.wall = Clock::now() - begin, .held = backend::metrics::ThrottleWaits().Value() - before};
}

Round Median(std::vector<Round> rounds) {
  std::ranges::sort(rounds, {}, &Round::wall);
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int delayMs = 100;
  int roundCount = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--delay") {
      delayMs = std::atoi(argv[i + 1]);
    } else if (flag == "--rounds") {
      roundCount = std::atoi(argv[i + 1]);
    }
  }
  if (delayMs <= 0 || roundCount <= 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: pacing_bench [--delay MS] [--rounds N]\n");
    return 2;
  }
  backend::log::Default().Reset(std::make_shared<Discard>());
  const auto delay = std::chrono::milliseconds(delayMs);
  const bungieApi::RequestPacing limits;
  const Seconds window = bungieApi::RequestPacing::kWindow + bungieApi::RequestPacing::kSendAllowance;
  std::printf("D = %d ms; limit %.0f requests per window of %.2f s (1 s and the send allowance)\n", delayMs,
              limits.Rate(), window.count());
  std::printf("burst  unpaced/D  paced/D  added/window  held back\n");
  for (const int burst : {5, 19, 20, 40}) {
    std::vector<Round> unpaced;
    std::vector<Round> paced;
    for (int round = 0; round < roundCount; ++round) {
      unpaced.push_back(Burst(burst, delay, std::make_shared<bungieApi::RequestPacing>(1e6)));
      paced.push_back(Burst(burst, delay, std::make_shared<bungieApi::RequestPacing>()));
    }
    const Round free = Median(unpaced);
    const Round limited = Median(paced);
    std::printf("%5d  %9.2f  %7.2f  %12.2f  %9.0f\n", burst, free.wall / delay, limited.wall / delay,
                (limited.wall - free.wall) / window, limited.held);
  }
  return 0;
}
