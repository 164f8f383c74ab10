#include "backend/stdio_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace backend {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for the host's end of standard output.
class OutputRelayTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(host_.data(), O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(host_[0]);
    ::close(host_[1]);
  }

  int Target() const { return host_[1]; }
  int HostSide() const { return host_[0]; }

  static void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t written = ::write(fd, text.data(), text.size());
      ASSERT_GT(written, 0);
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  std::array<int, 2> host_{};
};

TEST_F(OutputRelayTest, RelaysWhatIsWrittenInChunksOfAtMostOneKibibyte) {
  auto relay = OutputRelay::Start(Target()).value();
  std::string written;
  for (int i = 0; written.size() < 3000; ++i) {
    written += "line " + std::to_string(i) + "\n";
  }
  WriteAll(Target(), written);

  std::string relayed;
  while (relayed.size() < written.size()) {
    auto chunk = relay->Next(5s);
    ASSERT_TRUE(chunk) << "relayed only " << relayed.size() << " bytes";
    EXPECT_LE(chunk->size(), OutputRelay::kChunkSize);
    relayed += *chunk;
  }
  EXPECT_EQ(relayed, written);
}

// A consumer told to stop elsewhere is not left waiting out its timeout; output still comes first.
TEST_F(OutputRelayTest, AWakeEndsTheWaitsOfNext) {
  auto relay = OutputRelay::Start(Target()).value();
  auto waiting = std::async(std::launch::async, [&] { return relay->Next(1h); });
  ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  relay->Wake();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);

  WriteAll(Target(), "still relayed\n");
  std::optional<std::string> chunk;
  for (int tries = 0; !chunk && tries < 1000; ++tries) {
    chunk = relay->Next(1h);  // returns at once: the reader may not have taken the line yet
    if (!chunk) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(chunk, "still relayed\n");
  relay->Stop();
}

TEST_F(OutputRelayTest, StopKeepsPendingOutputAndPutsTheDescriptorBack) {
  auto relay = OutputRelay::Start(Target()).value();
  WriteAll(Target(), "before stop\n");
  relay->Stop();

  EXPECT_TRUE(relay->Stopped());
  EXPECT_EQ(relay->Next(0ms), "before stop\n");
  EXPECT_EQ(relay->Next(0ms), std::nullopt);

  WriteAll(Target(), "after\n");
  std::array<char, 16> buffer{};
  const ssize_t got = ::read(HostSide(), buffer.data(), buffer.size());
  EXPECT_EQ(std::string(buffer.data(), got > 0 ? got : 0), "after\n");
}

TEST_F(OutputRelayTest, WithoutAConsumerTheWriterGoesOnAndTheNewestOutputIsKept) {
  auto relay = OutputRelay::Start(Target()).value();
  // Far more than the backlog and the pipe hold: the writer would block here if the
  // relay waited for a consumer.
  std::string written;
  for (int i = 0; written.size() < 2 * OutputRelay::kBacklogChunks * OutputRelay::kChunkSize; ++i) {
    written += std::to_string(i) + "\n";
  }
  WriteAll(Target(), written);
  relay->Stop();

  std::string kept;
  std::size_t chunks = 0;
  while (auto chunk = relay->Next(0ms)) {
    kept += *chunk;
    ++chunks;
  }
  EXPECT_LE(chunks, OutputRelay::kBacklogChunks);
  EXPECT_GT(relay->Dropped(), 0U);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(written.ends_with(kept));
}

}  // namespace
}  // namespace backend
