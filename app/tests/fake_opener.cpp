// Stands in for the desktop's opener in the opener tests. Never installed.
//
// Copied into a test's folder as F, it writes what it was started with to
// F.argv (every argument, each ended by a NUL byte) and F.report (lines
// "pid N", "mask ...", "ignored ...", "descriptors ...", "stdin ...",
// "stdout ...", "open files SOFT"), each file complete once it appears. Then it does what F.mode
// says: "exit N", "signal N", "hang" (until killed); no F.mode: exit 0.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Written beside and renamed into place, so a reader never sees half of it.
void put(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(part.c_str(), path.c_str());
}

std::string listed(const std::vector<int>& numbers, const char* none) {
  if (numbers.empty()) return none;
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

// Whether descriptor `fd` is the null device.
const char* what_is(int fd) {
  struct stat st {};
  struct stat null {};
  if (::fstat(fd, &st) != 0) return "closed";
  if (::stat("/dev/null", &null) != 0) return "unknown";
  return S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev ? "/dev/null" : "other";
}

std::string report() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::vector<int> blocked, ignored, open;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked.push_back(sig);
    // Only an ignored signal survives an exec; caught ones are reset by it.
    struct sigaction act {};
    if (::sigaction(sig, nullptr, &act) == 0 && act.sa_handler == SIG_IGN) ignored.push_back(sig);
  }
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  std::ostringstream out;
  out << "pid " << ::getpid() << "\n"
      << "mask " << listed(blocked, "empty") << "\n"
      << "ignored " << listed(ignored, "none") << "\n"
      << "descriptors " << listed(open, "none") << "\n"
      << "stdin " << what_is(0) << "\n"
      << "stdout " << what_is(1) << "\n"
      << "open files " << files.rlim_cur << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = self_path();
  if (self.empty()) return 100;
  // Looked at before anything is opened here.
  const std::string seen = report();
  std::string args;
  for (int i = 0; i < argc; ++i) args.append(argv[i]).push_back('\0');
  put(self + ".argv", args);
  put(self + ".report", seen);

  std::ifstream mode_file(self + ".mode");
  std::string mode;
  int number = 0;
  mode_file >> mode >> number;
  if (mode == "exit") return number;
  if (mode == "signal") {
    std::signal(number, SIG_DFL);
    std::raise(number);
    return 101;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  return 0;
}
