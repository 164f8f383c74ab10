// Store figures: what a process start pays to open the store and read the two definition
// tables (blobs of 2 MB and 1 MB), with the file in the page cache and after it was dropped from
// it, and beside histories of growing total size (the open runs SQLite's quick_check); what a
// put costs the caller's thread; and the bytes the file spends per record beyond its blob.
//
//   store_bench [--rounds N]    (default 20; the figures are medians and maxima over the rounds)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pkg/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string Bytes(std::uint64_t seed, std::size_t size) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  return bytes;
}

struct Folder {
  Folder() {
    std::string name = "/tmp/qelmira-store-bench-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    path = name;
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::shared_ptr<store::Store> Open(const std::filesystem::path& folder) {
  auto opened = store::Store::Open(folder, {});
  if (!opened) {
    std::fprintf(stderr, "store_bench: %s\n", opened.error().message.c_str());
    std::exit(1);
  }
  return *opened;
}

// Drops the store's file from the page cache, as after a reboot (the kernel may keep some).
void DropFromPageCache(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct Figures {
  double median = 0;
  double max = 0;
};
Figures Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {.median = samples[samples.size() / 2], .max = samples.back()};
}

const std::string kActivities = Bytes(1, 2 << 20);
const std::string kModes = Bytes(2, 1 << 20);
const std::string kCheck = "213033.24.11.19.1700-1|en";

// Open, read both tables, close: the store's share of a process start.
Figures OpenAndRead(const std::filesystem::path& folder, int rounds, bool cold) {
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    if (cold) DropFromPageCache(folder / std::string(store::kFileName));
    const auto start = Clock::now();
    auto store = Open(folder);
    const auto activities = store->Get("definitions", "activities", kCheck);
    const auto modes = store->Get("definitions", "modes", kCheck);
    samples.push_back(Millis(Clock::now() - start));
    if (!activities || activities->blob != kActivities || !modes || modes->blob != kModes) {
      std::fprintf(stderr, "store_bench: a table did not come back\n");
      std::exit(1);
    }
    store->Close();
  }
  return Summarize(samples);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }

  std::printf("open the store and read the tables (2 MB + 1 MB), ms: median / max of %d rounds\n", rounds);
  std::printf("%-28s %12s %12s %12s\n", "beside", "file MB", "page cache", "dropped");
  for (const std::size_t historyMegabytes : {0, 16, 128}) {
    Folder folder;
    {
      auto store = Open(folder.path);
      store->Put("definitions", "activities", kCheck, kActivities);
      store->Put("definitions", "modes", kCheck, kModes);
      // Histories of 150 KB each (about 1,500 games at the ~100 bytes a held game takes).
      for (std::size_t i = 0; i < historyMegabytes * 1024 / 150; ++i) {
        while (!store->Put("histories", "history" + std::to_string(i), "1", Bytes(100 + i, 150 << 10)))
          store->Flush();
      }
      store->Close();
    }
    const double megabytes =
        static_cast<double>(std::filesystem::file_size(folder.path / std::string(store::kFileName))) /
        (1 << 20);
    const Figures warm = OpenAndRead(folder.path, rounds, false);
    const Figures cold = OpenAndRead(folder.path, rounds, true);
    const std::string beside =
        historyMegabytes == 0 ? "nothing" : std::to_string(historyMegabytes) + " MB of histories";
    std::printf("%-28s %12.1f %5.1f / %-5.1f %5.1f / %-5.1f\n", beside.c_str(), megabytes, warm.median,
                warm.max, cold.median, cold.max);
  }

  // What a put costs the thread that calls it: the blob is moved in, the writer does the rest.
  std::printf("\nput, on the caller's thread, microseconds: median / max\n");
  for (const std::size_t size : {std::size_t{1} << 10, std::size_t{150} << 10, std::size_t{2} << 20}) {
    Folder folder;
    auto store = Open(folder.path);
    std::vector<std::string> blobs;
    for (int i = 0; i < 64; ++i) blobs.push_back(Bytes(i, size));
    std::vector<double> samples;
    for (int i = 0; i < 64; ++i) {
      const std::string key = "k" + std::to_string(i);
      const auto start = Clock::now();
      const bool taken = store->Put("histories", key, "1", std::move(blobs[i]));
      samples.push_back(Millis(Clock::now() - start) * 1000);
      if (!taken) store->Flush();
    }
    const Figures put = Summarize(samples);
    store->Close();
    std::printf("%8zu bytes %10.1f / %-10.1f (%llu dropped)\n", size, put.median, put.max,
                static_cast<unsigned long long>(store->Statistics().dropped));
  }

  // The file's bytes beyond what the records carry, per record.
  std::printf("\nfile bytes per record beyond its blob, key and check value\n");
  for (const auto& [count, size] : {std::pair{2000, 100}, std::pair{2000, 1000}, std::pair{200, 100 << 10}}) {
    Folder folder;
    auto store = Open(folder.path);
    std::size_t carried = 0;
    for (int i = 0; i < count; ++i) {
      const std::string key = "history" + std::to_string(i);
      while (!store->Put("histories", key, "1", Bytes(i, size))) store->Flush();
      carried += std::strlen("histories") + key.size() + 1 + size;
    }
    store->Close();
    const auto file = std::filesystem::file_size(folder.path / std::string(store::kFileName));
    std::printf("%6d records of %7d bytes: file %9ju bytes, %7.1f bytes per record beyond them\n", count,
                size, static_cast<std::uintmax_t>(file), static_cast<double>(file - carried) / count);
  }
  return 0;
}
