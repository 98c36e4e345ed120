// Runs one rule scan with every default rule the way the application does,
// for timing:
//
//   rule_scan_bench HOME [--parallelism N]
//
// The home folder is also the only scan root and the working folder; the
// scan runs in parallel mode on N workers (default 4). Prints one line: the
// finding count, their total bytes, the enabled rules and the warnings.

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "platform/environment.h"
#include "rule_scan/scan.h"
#include "rules/catalogue.h"
#include "rules/registry.h"
#include "types/scan.h"

int main(int argc, char** argv) {
  const auto [parallelism, positional] = parse_bench_args(argc, argv);
  if (positional.size() != 1) {
    fmt::print(stderr, "usage: rule_scan_bench HOME [--parallelism N]\n");
    return 2;
  }
  const std::string& home = positional[0];

  auto registry = orlo::rules::RuleRegistry::create(orlo::rules::builtin_rules(home));
  if (!registry) {
    fmt::print(stderr, "rules failed: {}\n", registry.error().full_text());
    return 1;
  }
  auto context = orlo::types::scan::ScanContext::new_context(home, {home}, home);
  context.parallelism = parallelism;

  const auto started = std::chrono::steady_clock::now();
  auto report = orlo::scan::scan_report(*registry, context, orlo::platform::Clocks::system());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!report) {
    fmt::print(stderr, "scan failed: {}\n", report.error().full_text());
    return 1;
  }
  std::size_t enabled = 0;
  for (const auto& rule : registry->rules()) enabled += rule.enabled ? 1 : 0;
  fmt::print("findings: {} total_bytes: {} rules: {} warnings: {} duration_ms: {}\n",
             report->findings.size(),
             report->summary.total_bytes,
             enabled,
             report->warnings.size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return 0;
}
