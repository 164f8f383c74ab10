// The store's readers on a file of any content: a sound store file with bytes changed and cut,
// or the input itself as the file. Properties: opening never fails or crashes; a record of the
// sound file is read back exact or not at all; records put afterwards are read back exact
// under their check value and never under another.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/store/store.h"

namespace {

// In memory when the machine has a tmpfs there: every input opens, writes and closes a file, and
// a disk's syncs would set the pace.
std::filesystem::path Scratch(const char* name) {
  const char* root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string path = std::string(root) + "/qelmira-fuzz-" + name + "-XXXXXX";
  fuzz::Require(::mkdtemp(path.data()) != nullptr, "a scratch folder");
  return path;
}

struct Record {
  std::string key;
  std::string blob;
};

std::string Bytes(std::uint32_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Records in rows, in overflow chains and in a long chain, and the file that holds them.
struct Base {
  std::vector<Record> records;
  std::string image;
};

const Base& SoundFile() {
  static const Base base = [] {
    Base made;
    for (std::uint32_t i = 0; i < 12; ++i)
      made.records.push_back({"row" + std::to_string(i), Bytes(i, 30 + 11 * i)});
    for (std::uint32_t i = 0; i < 3; ++i)
      made.records.push_back({"overflow" + std::to_string(i), Bytes(50 + i, 6000)});
    made.records.push_back({"long", Bytes(99, 40'000)});
    const auto folder = Scratch("base");
    {
      auto store = store::Store::Open(folder, {});
      fuzz::Require(store.has_value(), "the sound file opens");
      for (const auto& record : made.records) (*store)->Put("s", record.key, "c", record.blob);
      (*store)->Close();
    }
    std::ifstream in(folder / std::string(store::kFileName), std::ios::binary);
    made.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(folder);
    return made;
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed, so that it is still there when the removal at exit runs.
  static const std::filesystem::path& folder = *[] {
    auto* made = new std::filesystem::path(Scratch("store"));
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(folder, error);
    });
    return made;
  }();
  const Base& base = SoundFile();
  if (size == 0) return 0;

  // First byte, bit 0: the rest is the whole file; otherwise the rest edits the sound file in
  // groups of four bytes (a 24-bit offset and a value to xor there), and bit 1 asks that the
  // first group cut the file at its offset instead.
  const bool whole = (data[0] & 1) == 0;
  std::string file;
  if (whole) {
    file.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    file = base.image;
    for (std::size_t at = 1; at + 4 <= size && !file.empty(); at += 4) {
      const std::size_t offset = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % file.size();
      if (at == 1 && (data[0] & 2) != 0) {
        file.resize(offset);
      } else {
        file[offset] = static_cast<char>(file[offset] ^ (data[at + 3] | 1));
      }
    }
  }

  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::filesystem::remove(entry.path(), error);
  }
  {
    std::ofstream out(folder / std::string(store::kFileName), std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  auto opened = store::Store::Open(folder, {.busyTimeout = std::chrono::milliseconds(100)});
  if (!opened) std::fprintf(stderr, "%s\n", opened.error().message.c_str());
  fuzz::Require(opened.has_value(), "a file of any content opens, set aside when it must be");
  store::Store& store = **opened;
  if (!whole) {
    for (const auto& record : base.records) {
      const auto found = store.Get("s", record.key, "c");
      fuzz::Require(!found || found->blob == record.blob, "a record of the file is read exact or not at all");
      fuzz::Require(!store.Get("s", record.key, "other"), "no record under another check value");
    }
  }
  const std::string blob(reinterpret_cast<const char*>(data), size);
  store.Put("fuzz", "input", "x", blob);
  store.Put("s", "row0", "c", "replaced");
  store.Flush();
  const auto input = store.Get("fuzz", "input", "x");
  if (input) {
    fuzz::Require(input->blob == blob, "what was put comes back exact");
  } else {
    // Only when the write failed, or the file was found corrupt: set aside after it, or the
    // record written into a damaged page and refused on reading by its checksum.
    store.Flush();
    const auto stats = store.Statistics();
    fuzz::Require(stats.failed > 0 || stats.setAside > 0 || stats.rejected > 0, "what was put comes back");
  }
  fuzz::Require(!store.Get("fuzz", "input", "y"), "not under another check value");
  const auto replaced = store.Get("s", "row0", "c");
  fuzz::Require(!replaced || replaced->blob == "replaced", "a put replaces the record");
  store.Close();
  return 0;
}
