// The bench tree's probes beside every build's standard ones
// (bench/CMakeLists.txt links this file into the application):
//   - the development-cache throttle's records, each with the monotonic
//     instant the throttle read for it, appended to the file
//     VANTOR_BENCH_PROGRESS_LOG names, so `make bench` can check which
//     records the throttle let through;
//   - bench_noop, a command that does nothing, answered null on a worker of
//     one thread as config_read is on the settings worker, so the bench can
//     tell that worker's round trip from the command's;
//   - /bench-echo on the loopback server: the floor of a round trip there.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "startup/probes.h"

namespace vantor::startup {
namespace {

// "<ns> <percent> <bytes> <files> <paths> <failed> <total> <path as JSON>",
// one write per line; nothing when the variable is unset.
void log_progress(std::chrono::steady_clock::time_point now,
                  const orlo::scan::dev_cache::DevelopmentCacheScanProgress& record) {
  static const int fd = [] {
    const char* path = std::getenv("VANTOR_BENCH_PROGRESS_LOG");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  if (fd < 0) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::string path =
      nlohmann::json(record.current_path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string line = fmt::format("{} {} {} {} {} {} {} {}\n",
                                       ns,
                                       unsigned{record.progress_percent},
                                       record.scanned_bytes,
                                       record.scanned_file_count,
                                       record.scanned_path_count,
                                       record.failed_path_count,
                                       record.total_path_count,
                                       path);
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
}

class NoopFront final : public bridge::Handler {
 public:
  explicit NoopFront(bridge::Handler& commands) : commands_(commands) {}

  void accept(bridge::Call call) override {
    if (call.cmd != "bench_noop") {
      commands_.accept(std::move(call));
      return;
    }
    auto submitted = worker_.submit([reply = call.reply] { reply.ok("null"); });
    if (!submitted) call.reply.fail(submitted.error().message());
  }

 private:
  bridge::Handler& commands_;
  bridge::DispatcherPool worker_{bridge::DispatcherPool::Options{.max_threads = 1}};
};

}  // namespace

Probes build_probes() {
  Probes probes = standard_probes();
  probes.progress_offered = &log_progress;
  probes.front = [](bridge::Handler& commands) -> std::unique_ptr<bridge::Handler> {
    return std::make_unique<NoopFront>(commands);
  };
  probes.echo_path = "/bench-echo";
  return probes;
}

}  // namespace vantor::startup
