#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zentrel::test {

/// A program run as a process of its own, with its standard output and
/// error collected. Killed (if still running) when the object goes away.
class ChildProcess {
 public:
  /// The process inherits this one's environment, with `environment`'s
  /// "NAME=value" entries in place of any of the same name: secrets go
  /// there, not on the command line, where every local user can read them.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** inherited = environ; *inherited; ++inherited) {
      const std::string_view entry(*inherited);
      const auto name = entry.substr(0, entry.find('=') + 1);
      const auto replaced = [&](const std::string& given) { return given.rfind(name, 0) == 0; };
      if (std::none_of(environment.begin(), environment.end(), replaced)) variables.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (result != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + program);
    }
    outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
  }

  ~ChildProcess() {
    if (!exitStatus_) {
      ::kill(pid_, SIGKILL);
      waitForExit(std::chrono::seconds(10));
    }
    outReader_.join();
    errReader_.join();
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  /// Waits until the standard output holds `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
  }

  /// The exit code, or -signal, once the process has ended within `limit`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (exitStatus_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        // What the process wrote last may still be in the pipes: the
        // output is complete once both readers have met their end.
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                            [&] { return drained_ == 2; });
        return exitStatus_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string errors() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const auto count = ::read(fd, buffer, sizeof(buffer));
      if (count <= 0) break;
      {
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(count));
      }
      changed_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      ++drained_;
    }
    changed_.notify_all();
  }

  pid_t pid_ = 0;
  std::optional<int> exitStatus_;
  std::mutex mutex_;
  int drained_ = 0;  // readers that met the end of their pipe
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace zentrel::test
