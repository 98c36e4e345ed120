#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// The page's WebSocket connection reads through this stream, which follows
// the frames the page sends and ends the connection once one message passes
// its bound. libsoup checks each frame against its limit but gathers the
// fragments of one message without any, so a page sending continuation
// frames that never end would otherwise fill the memory.
namespace vantor::shell::http {

// Follows the frames a WebSocket client sends, in whatever pieces the bytes
// arrive, and tells when the message being received (its fragments
// together, the control frames between them left out) holds more payload
// than the bound. Decided on each frame's header, before its payload is
// read.
class FrameMeter {
 public:
  explicit FrameMeter(std::uint64_t bound) : bound_(bound) {}

  // False once the bytes so far hold a message past the bound, and from
  // then on.
  bool feed(const std::uint8_t* data, std::size_t size);

 private:
  void end_of_header();

  std::uint64_t bound_;
  std::uint8_t head_[14] = {};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_ = 0;
  bool over_ = false;
};

// A stream over `base` (a connection libsoup gave up after the upgrade; a
// reference is taken) whose input stops at the first message past `bound`:
// `on_over` runs once, on the thread that reads, and every read fails from
// then on, which makes the connection close. Output and closing are base's.
GIOStream* bounded_frames_stream(GIOStream* base, std::uint64_t bound);

// What runs when the bound is passed; set once the connection exists.
void set_on_over(GIOStream* bounded, std::function<void()> on_over);

}  // namespace vantor::shell::http
