#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

// The releases and restores running now, held against the end of the
// process: the user's quit waits for those that run, and none begins once
// the end is due, so the process never ends in the middle of one.
namespace vantor::moves {

class Gate {
 public:
  // One running move's place, let go of once its whole command has ended.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class Gate;
    explicit Hold(Gate* gate) : gate_(gate) {}
    Gate* gate_;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A place for a move about to begin; none once the end is due (the move
  // must not begin). Any thread.
  std::optional<Hold> enter();
  // Calls `end` once no move runs: within this call when none does,
  // otherwise on the thread of the last to end. Only the first call counts.
  // Any thread.
  void end_when_idle(std::function<void()> end);
  // Whether the end has been asked for.
  bool ending() const;
  std::size_t running() const;

 private:
  void leave();

  mutable std::mutex mu_;
  std::size_t running_ = 0;
  bool ending_ = false;
  std::function<void()> end_;
};

}  // namespace vantor::moves
