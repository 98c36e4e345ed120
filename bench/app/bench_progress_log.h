#pragma once

// Bench builds only (VANTOR_BENCH_ROUTES, set by bench/CMakeLists.txt): the
// development-cache command's progress throttle hands each record of the
// scanner here, under its lock (so the log holds the records in the order
// the throttle judged them) with the monotonic instant it read for it, so
// `make bench` can check which records the throttle let through.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "scan/dev_cache/types.h"

namespace vantor::bench {

// Appends "<ns> <percent> <bytes> <files> <paths> <failed> <total> <path as
// JSON>" to the file VANTOR_BENCH_PROGRESS_LOG names; nothing when it is
// unset. One write per line.
inline void log_progress(std::chrono::steady_clock::time_point now,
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

}  // namespace vantor::bench
