#include "startup/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vantor::process {

using orlo::Error;
using orlo::Result;

namespace {

// The open-files limit the process started with, once raise_file_limit ran.
std::optional<rlimit> started_file_limit;

// Signal actions as they were before a restart, to put back when it fails.
struct SavedSignals {
  sigset_t mask{};
  std::vector<std::pair<int, struct sigaction>> actions;
};

SavedSignals reset_signals() {
  SavedSignals saved;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction old {};
    // The C library refuses the signals it keeps for itself; those are left alone.
    if (::sigaction(sig, &dfl, &old) == 0) saved.actions.emplace_back(sig, old);
  }
  sigset_t empty;
  sigemptyset(&empty);
  // The mask of this thread is the one the new program starts with.
  ::pthread_sigmask(SIG_SETMASK, &empty, &saved.mask);
  return saved;
}

void restore_signals(const SavedSignals& saved) {
  ::pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
  for (const auto& [sig, action] : saved.actions) ::sigaction(sig, &action, nullptr);
}

// Appends `text` with each of its lines indented.
void append_indented(std::string& out, std::string_view text) {
  for (;;) {
    const auto end = text.find('\n');
    out += "    ";
    out += text.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Result<void> set_name(std::string_view name) {
  char buf[16] = {};
  std::memcpy(buf, name.data(), std::min(name.size(), sizeof buf - 1));
  if (::prctl(PR_SET_NAME, buf, 0, 0, 0) != 0) return Error::os(errno).context("cannot set the process name");
  return orlo::ok();
}

Result<std::string> real_executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::os(errno).context("cannot find the running program through /proc/self/exe");
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // The link may have been cut short: read it again with more room.
    buf.resize(buf.size() * 2);
  }
}

bool mark_descriptors_close_on_exec(bool use_listing) {
  if (!use_listing && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return false;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(listing);
  return true;
}

std::optional<rlimit> raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  started_file_limit = limit;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return limit;
}

void restart(const std::string& real_path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // execv copies, never writes
  args.push_back(nullptr);

  if (!mark_descriptors_close_on_exec()) {
    std::fprintf(stderr, "cannot restart %s: cannot close the open descriptors\n", real_path.c_str());
    return;
  }
  const SavedSignals saved = reset_signals();
  // The new program raises it again, and keeps the limit it started with for
  // the programs it starts.
  rlimit raised{};
  const bool lowered = started_file_limit && ::getrlimit(RLIMIT_NOFILE, &raised) == 0 &&
                       ::setrlimit(RLIMIT_NOFILE, &*started_file_limit) == 0;
  ::execv(real_path.c_str(), args.data());
  const int err = errno;
  if (lowered) ::setrlimit(RLIMIT_NOFILE, &raised);
  restore_signals(saved);
  std::fprintf(stderr, "cannot restart %s: %s\n", real_path.c_str(), orlo::os_error_text(err).c_str());
}

std::string format_startup_error(const orlo::Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto& chain = error.chain();
  if (chain.size() > 1) out += "Caused by:\n";
  for (std::size_t i = 1; i < chain.size(); ++i) append_indented(out, chain[i].text);
  return out;
}

}  // namespace vantor::process
