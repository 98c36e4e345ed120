#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// How a window backend hands its pages to the application: the backend owns
// the connections (a web view, a WebSocket), the application owns what is
// said over them. Only virtual calls cross this line, so a backend built as
// a module of its own needs none of the application's symbols.
namespace vantor::shell {

using PageId = std::uint64_t;

// One of the application's own files, as a backend serves it.
struct FileResponse {
  int status = 404;
  std::string content_type;
  std::string body;
};
// The embedded files by request path ("/" is the entry document).
using ServeFile = std::function<FileResponse(std::string_view path)>;

// The backend's end of one page. Called on the main loop only.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // Hands one message text to the page.
  virtual void deliver(const std::string& text) = 0;
  // The page is to be dropped (it stopped reading); the backend closes it.
  virtual void cut_off() = 0;
};

// What becomes of a message from a page.
enum class Received {
  Taken,
  TooLarge,  // over the limit: a connection is closed, a script message dropped
};

// The application's end. Called on the main loop only.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // A page of window `window_label` connected; `local` is true for a document
  // of the application's own files.
  virtual PageId page_opened(std::string_view window_label, bool local, std::shared_ptr<PageSink> sink) = 0;
  virtual Received page_message(PageId page, std::string_view text) = 0;
  virtual void page_closed(PageId page) = 0;
};

// The biggest message a page may send.
inline constexpr std::size_t kMaxPageMessage = std::size_t{4} << 20;
// What a loopback page may leave unread before it is cut off.
inline constexpr std::size_t kMaxUnreadBytes = std::size_t{64} << 20;

}  // namespace vantor::shell
