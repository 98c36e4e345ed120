/*
 * Computes the default settings that need code rather than a plain initializer: the scan worker
 * count, the category and AI tool lists, and the scan record for a missing table.
 */
#include "types/config.h"

#include <sched.h>
#include <unistd.h>

namespace orlo::types::config {

std::size_t worker_parallelism_for(std::optional<std::size_t> hardware_threads) {
  if (hardware_threads && *hardware_threads >= 4) return 4;
  return 1;
}

std::size_t default_scan_worker_parallelism() {
  std::optional<std::size_t> count;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Affinity comes first because it counts only the CPUs this process may use: pinned to 2 of 16,
  // it gets count 2 and so 1 worker. If both queries fail, count stays empty, which also gives 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = static_cast<std::size_t>(CPU_COUNT(&set));
  } else if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
    count = static_cast<std::size_t>(online);
  }
  return worker_parallelism_for(count);
}

std::vector<DevelopmentCacheCategory> default_enabled_development_categories() {
  using C = DevelopmentCacheCategory;
  return {C::NodeFrontend, C::Rust, C::Go, C::Python, C::JavaJvm, C::Homebrew, C::AiTools, C::Xcode, C::Ide};
}

std::vector<AiToolRuleConfig> default_ai_tool_rules() {
  std::vector<AiToolRuleConfig> out;
  for (const char* key : {"codex", "claude", "openclaw", "gemini", "aider"}) out.push_back({key, true, true});
  return out;
}

ScanConfig ScanConfig::defaults() {
  ScanConfig c;
  c.project_roots = {"~/"};
  c.exclude_paths = {"~/Applications", "~/Library/Mobile Documents"};
  c.exclude_patterns = {"*.app"};
  return c;
}

}  // namespace orlo::types::config
