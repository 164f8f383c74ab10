/*
 * Runs the address and plugin directory lookups against real files in a temporary directory that
 * each test gets for itself. Environment variables come from the fixture's map, handed over as a
 * Reader, so a test sets one by writing a map entry and unsets it by clearing the map. The locator
 * and the server look at the same sources but differ when nothing is found: the locator succeeds
 * with no address, while the server fails. Table-driven tests share one directory between their
 * cases, so each loop first removes what the case before it left.
 */
#include "backend/standalone.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace backend::standalone {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPluginId = "tarrowin-qelmira-datasource";
constexpr const char* kVariable = "GF_PLUGIN_GRPC_ADDRESS_TARROWIN_QELMIRA_DATASOURCE";

class StandaloneTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "standalone-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the name can be copied into dir_ only
    // after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  const fs::path& Dir() const { return dir_; }

  // Creates the parent directories first, so nested paths such as "dist/plugin.json" work, and
  // replaces the contents of a file that already exists.
  void Put(const fs::path& path, std::string_view text) const {
    fs::create_directories((Dir() / path).parent_path());
    std::ofstream(Dir() / path) << text;
  }

  // The reader refers to the fixture's map and does not copy it, so it sees later changes and must
  // not outlive the test.
  environment::Reader Environment() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      const auto found = variables.find(name);
      if (found == variables.end()) {
        return std::nullopt;
      }
      return found->second;
    };
  }

  std::map<std::string, std::string> variables;

 private:
  fs::path dir_;
};

// A process id that no running process has: a child that has been reaped.
int DeadPid() {
  // The child leaves through _exit so that it runs none of the test program's exit handlers. Until
  // waitpid reaps it, it would remain as a zombie whose id still exists.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(StandaloneTest, AddressVariableNamesThePluginInUpperCase) {
  EXPECT_EQ(AddressVariable(kPluginId), kVariable);
}

TEST_F(StandaloneTest, LocatorPointsAtALiveOrUnrecordedServerOnly) {
  const struct {
    std::string name;
    std::optional<std::string> variable;
    std::optional<std::string> addressFile;
    std::optional<std::string> pidFile;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"variable, no pid file", "127.0.0.1:4000", std::nullopt, std::nullopt, "127.0.0.1:4000"},
      {"variable wins over file", "127.0.0.1:4000", "127.0.0.1:5000", std::nullopt, "127.0.0.1:4000"},
      {"file, live pid", std::nullopt, "127.0.0.1:5000\n", std::to_string(::getpid()) + "\n",
       "127.0.0.1:5000"},
      {"file, dead pid", std::nullopt, "127.0.0.1:5000", std::to_string(DeadPid()), std::nullopt},
      {"empty address file", std::nullopt, "\n", std::to_string(::getpid()), std::nullopt},
  };
  // A leftover pid file or variable would decide the next case, so all three sources are reset.
  for (const auto& c : cases) {
    fs::remove(Dir() / kAddressFile);
    fs::remove(Dir() / kPidFile);
    variables.clear();
    if (c.variable) {
      variables[kVariable] = *c.variable;
    }
    if (c.addressFile) {
      Put(kAddressFile, *c.addressFile);
    }
    if (c.pidFile) {
      Put(kPidFile, *c.pidFile);
    }

    const auto address = LocatorAddress(kPluginId, Environment(), Dir());
    // Finding no server is a success that holds no address; only the value inside tells the two
    // outcomes apart.
    ASSERT_TRUE(address) << c.name << ": " << address.error().message;
    EXPECT_EQ(*address, c.expected) << c.name;
  }
}

TEST_F(StandaloneTest, LocatorReportsUnreadableFiles) {
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string prefix;
  } cases[] = {
      {"address file is a directory", [&] { fs::create_directory(Dir() / kAddressFile); },
       "read standalone file: "},
      {"pid file is a directory",
       [&] {
         // A usable address is in place, so the failure can come only from the pid file.
         Put(kAddressFile, "127.0.0.1:5000");
         fs::create_directory(Dir() / kPidFile);
       },
       "read pid file: "},
      {"pid is not a number",
       [&] {
         Put(kAddressFile, "127.0.0.1:5000");
         Put(kPidFile, "abc");
       },
       "could not parse pid: "},
  };
  // Cases leave either a file or a directory under these names, and remove_all takes away both.
  for (const auto& c : cases) {
    fs::remove_all(Dir() / kAddressFile);
    fs::remove_all(Dir() / kPidFile);
    c.arrange();
    const auto address = LocatorAddress(kPluginId, Environment(), Dir());
    ASSERT_FALSE(address) << c.name;
    EXPECT_TRUE(address.error().message.starts_with(c.prefix)) << c.name << ": " << address.error().message;
  }
}

TEST_F(StandaloneTest, ServeAddressNeedsTheVariableOrTheFile) {
  const auto missing = ServeAddress(kPluginId, Environment(), Dir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "standalone address must be specified");

  // The trailing newline is not part of the address. The file stays in place below, which shows
  // that the variable wins over it.
  Put(kAddressFile, "127.0.0.1:5000\n");
  EXPECT_EQ(ServeAddress(kPluginId, Environment(), Dir()).value(), "127.0.0.1:5000");
  variables[kVariable] = ":6000";
  EXPECT_EQ(ServeAddress(kPluginId, Environment(), Dir()).value(), ":6000");
}

// Each step adds a plugin.json in a place that wins over those already there: the parent of pkg,
// then dist, then the executable's own directory. The order of the steps therefore matters.
TEST_F(StandaloneTest, FindsPluginJsonBesideTheExecutableOrFromTheWorkingDirectory) {
  const fs::path executableDir = Dir() / "bin";
  fs::create_directories(executableDir);
  const auto none = FindPluginDir(executableDir, Dir() / "pkg");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "can not find plugin.json in: " + (Dir() / "pkg").string());

  Put("plugin.json", "{}");
  EXPECT_EQ(FindPluginDir(executableDir, Dir() / "pkg").value(), Dir());  // parent of pkg
  Put("dist/plugin.json", "{}");
  EXPECT_EQ(FindPluginDir(executableDir, Dir()).value(), Dir() / "dist");  // dist preferred
  Put("bin/plugin.json", "{}");
  EXPECT_EQ(FindPluginDir(executableDir, Dir()).value(), executableDir);
}

TEST_F(StandaloneTest, DebugFilesLeadTheLocatorToTheServer) {
  // The test's own process id is recorded because the locator ignores an address whose process is
  // gone.
  ASSERT_TRUE(WriteDebugFiles(Dir(), "127.0.0.1:7000", ::getpid()));
  EXPECT_EQ(LocatorAddress(kPluginId, Environment(), Dir()).value(), "127.0.0.1:7000");
  RemoveDebugFiles(Dir());
  EXPECT_EQ(LocatorAddress(kPluginId, Environment(), Dir()).value(), std::nullopt);
}

}  // namespace
}  // namespace backend::standalone
