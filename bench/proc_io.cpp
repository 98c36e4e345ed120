// Runs a program and records how many bytes it read and wrote.
//
//   proc_io OUT -- PROGRAM [ARGS...]
//
// Forks, execs the program, waits for it to exit without reaping it
// (waitid with WNOWAIT), so that its /proc/<pid>/io still holds the totals of
// every thread it had, copies the "rchar", "read_bytes", "wchar",
// "write_bytes" and "cancelled_write_bytes" lines to OUT, then reaps it and
// exits with its status.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fprintf(stderr, "usage: proc_io OUT -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* out = argv[1];
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "exec %s: %s\n", argv[3], std::strerror(errno));
    ::_exit(127);
  }

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      std::perror("waitid");
      return 1;
    }
  }

  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::ostringstream kept;
  for (std::string line; std::getline(io, line);) {
    for (std::string_view key : {"rchar:", "read_bytes:", "wchar:", "write_bytes:", "cancelled_write_bytes:"}) {
      if (line.rfind(key, 0) == 0) kept << line << '\n';
    }
  }
  std::ofstream(out) << kept.str();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("waitpid");
      return 1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
