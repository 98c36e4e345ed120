#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One HTTPS GET of the updater: https only (redirects too, at most five),
// the peer's certificate and host name always checked, every phase bounded.
// Blocks the calling thread; any thread may call it.
namespace vantor::update {

// Whom every transfer trusts and how long it may stall.
struct TransferOptions {
  // A PEM file of the authorities to trust in place of the system's store.
  // Only tests set it: no program takes it from its environment or options.
  std::string ca_file;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` ends.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
};

// Called for each chunk of a success body as it arrives, with the size the
// server announced for the body, if it did.
using ChunkFn = std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> announced)>;

struct FetchRequest {
  std::string url{};
  std::chrono::seconds timeout{60};  // the whole transfer
  std::uint64_t max_bytes = 0;       // of the body, announced or received
  ChunkFn on_chunk{};                // may be empty
};

struct Fetched {
  enum class End {
    Complete,  // a 2xx answer, its whole body in `body`
    Status,    // the final answer was not 2xx; its body was not read
    TooLarge,  // announced or received past max_bytes; stopped, nothing kept
    Failed,    // no answer: `failure` says why (connection, TLS, redirects, time)
  };
  End end = End::Failed;
  long status = 0;  // of the final answer; 0 when none came
  std::optional<std::uint64_t> announced;
  std::vector<std::uint8_t> body;
  std::string failure;
};

// An exception thrown by `on_chunk` ends the transfer and leaves through fetch.
Fetched fetch(const FetchRequest& request, const TransferOptions& options);

}  // namespace vantor::update
