/*
 * Wraps a connection so that what is read from it passes through a WebSocket frame parser that
 * limits message size. Two GObject types do this: a filter input stream that meters bytes, and an
 * IO stream that pairs it with the output of the wrapped connection. Blocking and polled reads
 * both end in metered(), which feeds the parser and, on the first refusal, marks the stream as
 * over. The mark is permanent, so later reads fail without touching the connection.
 */
#include "shell/http/bounded_stream.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vantor::shell::http {

// Alternates between two states: skipping payload while payload_left_ is above zero, and otherwise
// gathering a header in head_. Both survive between calls, so a frame may be split at any byte.
// Once over_ is set, the rest of the buffer is left unparsed.
bool FrameMeter::feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && !over_) {
    if (payload_left_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      payload_left_ -= skip;
      data += skip;
      size -= skip;
      continue;
    }
    // One byte at a time, because the header's own length is known only from its second byte.
    head_[head_size_++] = *data++;
    --size;
    if (head_size_ < 2) continue;
    const std::uint8_t short_length = head_[1] & 0x7f;
    const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t mask = (head_[1] & 0x80) != 0 ? 4 : 0;
    // Between 2 and 14 bytes, the size of head_. For example, a masked frame with short length 126
    // needs 2 + 2 + 4 = 8. end_of_header() resets head_size_ at exactly this count, which keeps
    // the write above in range.
    const std::size_t needed = 2 + extended + mask;
    if (head_size_ == needed) end_of_header();
  }
  return !over_;
}

// Needs a complete header in head_. Adds the frame's length to the message's sum, then sets up
// feed() to skip the payload.
void FrameMeter::end_of_header() {
  const std::uint8_t short_length = head_[1] & 0x7f;
  std::uint64_t length = short_length;
  if (short_length >= 126) {
    const std::size_t bytes = short_length == 126 ? 2 : 8;
    length = 0;
    // Big-endian: the bytes 0x01 0x00 give 256.
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | head_[2 + i];
  }
  const std::uint8_t opcode = head_[0] & 0x0f;
  const bool fin = (head_[0] & 0x80) != 0;
  // Control frames (8 and up) may come between the fragments of a message.
  if (opcode < 8) {
    if (opcode != 0) message_ = 0;  // the first frame of a message
    // The sum stops at the maximum instead of wrapping. With 100 bytes counted and a declared
    // length of 2^64 - 50, a plain addition would give 50 and pass the bound unnoticed.
    message_ = length > std::numeric_limits<std::uint64_t>::max() - message_ ? std::numeric_limits<std::uint64_t>::max()
                                                                             : message_ + length;
    // A message of exactly the bound passes. With a bound of 10, fragments of 6 and 4 are
    // accepted, while 6 and 5 make 11 and set over_ before the second payload is skipped.
    if (message_ > bound_) over_ = true;
    if (fin) message_ = 0;
  }
  // Set for control frames too: their payload isn't counted but must be skipped, or it would be
  // parsed as headers.
  payload_left_ = length;
  head_size_ = 0;
}

namespace {

// GObject allocates this as zeroed memory and runs no C++ constructors, so the C++ members are
// held by pointer and deleted in finalize. The parent must stay first for the GObject casts to
// work.
struct BoundedInput {
  GFilterInputStream parent;
  FrameMeter* meter;
  std::function<void()>* on_over;
  gboolean over;
};

struct BoundedInputClass {
  GFilterInputStreamClass parent_class;
};

GObjectClass* bounded_input_parent_class = nullptr;
GType bounded_input_get_type();

BoundedInput* as_input(gpointer p) { return G_TYPE_CHECK_INSTANCE_CAST(p, bounded_input_get_type(), BoundedInput); }

GInputStream* base_of(BoundedInput* in) { return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(in)); }

gssize fail_over(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too large");
  return -1;
}

// What a read gave, metered; the first message past the bound ends it.
gssize metered(BoundedInput* in, gssize got, const void* buffer, GError** error) {
  // End of stream and errors from the base pass through unchanged, with `error` already set by the
  // base where it failed.
  if (got <= 0) return got;
  if (in->meter->feed(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(got))) return got;
  in->over = TRUE;
  if (*in->on_over) {
    // Once only: the callback may close the connection, which reads no more.
    std::function<void()> once = std::exchange(*in->on_over, nullptr);
    once();
  }
  // The bytes just read are dropped, including any earlier frames in the same buffer. Nothing here
  // touches `in` after the callback.
  return fail_over(error);
}

gssize bounded_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  BoundedInput* in = as_input(stream);
  if (in->over) return fail_over(error);
  return metered(in, g_input_stream_read(base_of(in), buffer, count, cancellable, error), buffer, error);
}

// The other pollable functions cast the base without checking it, so they rely on this answer
// having been true.
gboolean bounded_can_poll(GPollableInputStream* stream) {
  GInputStream* base = base_of(as_input(stream));
  return G_IS_POLLABLE_INPUT_STREAM(base) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

gboolean bounded_is_readable(GPollableInputStream* stream) {
  BoundedInput* in = as_input(stream);
  // Past the bound a read fails at once.
  return in->over || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(in)));
}

// Once over, the base may have nothing more to deliver and a source on it could wait forever. A
// zero timeout fires at once instead, so the reader wakes up and gets the error.
GSource* bounded_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  BoundedInput* in = as_input(stream);
  GSource* child = in->over ? g_timeout_source_new(0)
                            : g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(base_of(in)), cancellable);
  GSource* source = g_pollable_source_new_full(stream, child, cancellable);
  // The new source holds its own reference to the child.
  g_source_unref(child);
  return source;
}

// GIO checks the caller's cancellable before it calls this, hence the null passed on.
gssize bounded_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  BoundedInput* in = as_input(stream);
  if (in->over) return fail_over(error);
  const gssize got =
      g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(base_of(in)), buffer, count, nullptr, error);
  return metered(in, got, buffer, error);
}

void bounded_input_pollable_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<GPollableInputStreamInterface*>(g_iface);
  iface->can_poll = bounded_can_poll;
  iface->is_readable = bounded_is_readable;
  iface->create_source = bounded_create_source;
  iface->read_nonblocking = bounded_read_nonblocking;
}

void bounded_input_finalize(GObject* object) {
  BoundedInput* in = as_input(object);
  delete in->meter;
  delete in->on_over;
  bounded_input_parent_class->finalize(object);
}

void bounded_input_class_init(gpointer klass, gpointer) {
  bounded_input_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = bounded_input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = bounded_read;
}

void bounded_input_init(GTypeInstance* instance, gpointer) {
  BoundedInput* in = as_input(instance);
  in->meter = nullptr;
  // Starts as an empty function, so metered() can test it even when no callback was set. The meter
  // stays null until bounded_frames_stream() supplies it.
  in->on_over = new std::function<void()>();
  in->over = FALSE;
}

GType bounded_input_get_type() {
  // Registered once, on first use; the interface is added inside the same initializer, so no
  // instance can exist without it.
  static const GType type = [] {
    const GType t = g_type_register_static_simple(G_TYPE_FILTER_INPUT_STREAM,
                                                  "VantorBoundedInput",
                                                  sizeof(BoundedInputClass),
                                                  bounded_input_class_init,
                                                  sizeof(BoundedInput),
                                                  bounded_input_init,
                                                  GTypeFlags{});
    const GInterfaceInfo pollable{bounded_input_pollable_init, nullptr, nullptr};
    g_type_add_interface_static(t, G_TYPE_POLLABLE_INPUT_STREAM, &pollable);
    return t;
  }();
  return type;
}

// The connection: the metered input, base's output, base closed with it.
struct BoundedIO {
  GIOStream parent;
  GIOStream* base;
  GInputStream* input;
};

struct BoundedIOClass {
  GIOStreamClass parent_class;
};

GObjectClass* bounded_io_parent_class = nullptr;
GType bounded_io_get_type();

BoundedIO* as_io(gpointer p) { return G_TYPE_CHECK_INSTANCE_CAST(p, bounded_io_get_type(), BoundedIO); }

GInputStream* bounded_io_input(GIOStream* stream) { return as_io(stream)->input; }

GOutputStream* bounded_io_output(GIOStream* stream) { return g_io_stream_get_output_stream(as_io(stream)->base); }

gboolean bounded_io_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
  GIOStream* base = as_io(stream)->base;
  // The base is null once dispose has cleared it; a further dispose then has nothing to close and
  // succeeds.
  return base == nullptr || g_io_stream_close(base, cancellable, error);
}

// Passes the base's result to the task, which takes over the error. The reference made by
// g_task_new() travels here as `data` and is released last.
void base_closed(GObject* base, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  GError* error = nullptr;
  if (g_io_stream_close_finish(G_IO_STREAM(base), result, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

// Closed the way base closes (a socket's close does not block), not on a
// thread of GIO's as the default would.
void bounded_io_close_async(GIOStream* stream, int priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                            gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_io_stream_close_async(as_io(stream)->base, priority, cancellable, base_closed, task);
}

gboolean bounded_io_close_finish(GIOStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

// GIOStream's own dispose closes the stream first, through base.
void bounded_io_dispose(GObject* object) {
  // Must come before the clearing below: with base already null, bounded_io_close() would report
  // success without closing the connection.
  bounded_io_parent_class->dispose(object);
  BoundedIO* io = as_io(object);
  g_clear_object(&io->input);
  g_clear_object(&io->base);
}

void bounded_io_class_init(gpointer klass, gpointer) {
  bounded_io_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->dispose = bounded_io_dispose;
  GIOStreamClass* io = G_IO_STREAM_CLASS(klass);
  io->get_input_stream = bounded_io_input;
  io->get_output_stream = bounded_io_output;
  io->close_fn = bounded_io_close;
  io->close_async = bounded_io_close_async;
  io->close_finish = bounded_io_close_finish;
}

void bounded_io_init(GTypeInstance* instance, gpointer) {
  BoundedIO* io = as_io(instance);
  io->base = nullptr;
  io->input = nullptr;
}

GType bounded_io_get_type() {
  static const GType type = g_type_register_static_simple(G_TYPE_IO_STREAM,
                                                          "VantorBoundedIO",
                                                          sizeof(BoundedIOClass),
                                                          bounded_io_class_init,
                                                          sizeof(BoundedIO),
                                                          bounded_io_init,
                                                          GTypeFlags{});
  return type;
}

}  // namespace

// The caller owns the returned stream. It holds its own reference to `base` and takes over the one
// to the new input, both released in dispose.
GIOStream* bounded_frames_stream(GIOStream* base, std::uint64_t bound) {
  // base's own input stays open until base closes.
  auto* input = as_input(g_object_new(bounded_input_get_type(),
                                      "base-stream",
                                      g_io_stream_get_input_stream(base),
                                      "close-base-stream",
                                      FALSE,
                                      nullptr));
  // Reads use the meter without a null check, so it is set before the stream is handed out.
  input->meter = new FrameMeter(bound);
  BoundedIO* io = as_io(g_object_new(bounded_io_get_type(), nullptr));
  io->base = G_IO_STREAM(g_object_ref(base));
  io->input = G_INPUT_STREAM(input);
  return G_IO_STREAM(io);
}

// `bounded` must come from bounded_frames_stream(). A callback set after the bound was passed does
// not run, since reads then fail before reaching metered().
void set_on_over(GIOStream* bounded, std::function<void()> on_over) {
  *as_input(as_io(bounded)->input)->on_over = std::move(on_over);
}

}  // namespace vantor::shell::http
