#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "pkg/store/store.h"
#include "tests/support/scratch_folder.h"

// What the store's tests share: a private folder per test and blobs that say which they are.
namespace store::testing {

// A fresh folder under /tmp, removed with everything in it at the end of the test.
class ScratchFolder : public testsupport::ScratchFolder {
 public:
  ScratchFolder() : testsupport::ScratchFolder("qelmira-store-test") {
    if (!Ok()) ADD_FAILURE() << "mkdtemp failed";
  }
};

// `size` bytes, every one of them decided by `seed`, NULs and high bytes included.
inline std::string Blob(std::uint64_t seed, std::size_t size) {
  std::mt19937_64 random(seed);
  std::string blob(size, '\0');
  for (char& byte : blob) byte = static_cast<char>(random());
  return blob;
}

inline std::shared_ptr<Store> OpenIn(const std::filesystem::path& folder, Store::Options options = {}) {
  auto opened = Store::Open(folder, std::move(options));
  EXPECT_TRUE(opened.has_value()) << opened.error().message;
  return opened ? *opened : nullptr;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs SQL on a file with SQLite itself, as another program would.
inline void RunSql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(code, SQLITE_OK) << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The files set aside in a folder.
inline std::size_t SetAsideFiles(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(std::string(kFileName) + ".corrupt-")) ++count;
  }
  return count;
}

}  // namespace store::testing
