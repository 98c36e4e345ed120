#pragma once

// The command line the engine drivers share: positional arguments and an
// optional "--parallelism N".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct BenchArgs {
  std::size_t parallelism = 4;
  std::vector<std::string> positional;
};

inline BenchArgs parse_bench_args(int argc, char** argv) {
  BenchArgs parsed;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--parallelism" && i + 1 < args.size()) {
      parsed.parallelism = std::stoul(std::string(args[++i]));
    } else {
      parsed.positional.emplace_back(args[i]);
    }
  }
  return parsed;
}
