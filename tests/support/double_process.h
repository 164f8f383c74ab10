#pragma once

// The API double's executable (tools/api-double) as a child process: started with its own CA file
// and the options given, its origin read from the first line it prints, stopped when this ends.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class DoubleProcess {
 public:
  // `caFile`: where the double writes its CA; removed when this ends.
  DoubleProcess(const std::string& executable, std::filesystem::path caFile,
                const std::vector<std::string>& options)
      : caFile_(std::move(caFile)) {
    std::vector<std::string> arguments{executable, "--ca-file", caFile_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') origin_ += c;
    close(out[0]);
  }
  ~DoubleProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(caFile_);
  }
  DoubleProcess(const DoubleProcess&) = delete;
  DoubleProcess& operator=(const DoubleProcess&) = delete;

  bool Ok() const { return pid_ > 0 && origin_.starts_with("https://"); }
  const std::string& Origin() const { return origin_; }
  const std::filesystem::path& CaFile() const { return caFile_; }

 private:
  std::filesystem::path caFile_;
  pid_t pid_ = 0;
  std::string origin_;
};

}  // namespace testsupport
