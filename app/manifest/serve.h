#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/embedded.h"

// Answers the webview's requests for the page's files, for both window
// backends (the custom scheme and the loopback server). Any thread.
namespace vantor::manifest {

struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Every backend sends this header with every file it serves.
inline constexpr std::string_view kContentTypeOptionsHeader = "X-Content-Type-Options";
inline constexpr std::string_view kContentTypeOptions = "nosniff";

// The key a request path names: "/" names "/index.html". None for a path
// that could climb out of the page or name one file in two ways: a "." or
// ".." component, "//", a backslash, NUL, a percent-encoded dot, slash,
// backslash or NUL, or no leading "/".
std::optional<std::string_view> request_key(std::string_view request_path);

// The content type of a key, by its extension.
std::string_view content_type_for(std::string_view key);

// 200 with the decoded file, 404 when the path names no file of the table or
// is refused by request_key, 500 when a stored stream is broken.
Response serve_file(std::span<const EmbeddedFile> table, std::string_view request_path);
// The same on the program's embedded page.
Response serve_file(std::string_view request_path);

// The entry document's policy with "frame-ancestors 'none'" added, which a
// <meta> cannot carry: the loopback backend's Content-Security-Policy header.
std::string header_policy();

}  // namespace vantor::manifest
