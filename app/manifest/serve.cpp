/*
 * Turns a request path into a complete response from a table of embedded files. The path goes
 * through request_key, then the table lookup, then decoding, and the first of these steps to fail
 * picks the status. The content type is taken from the key stored in the table, not from the
 * request. Nothing is kept between calls.
 */
#include "manifest/serve.h"

#include <array>
#include <utility>

namespace vantor::manifest {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Only the tail of s is folded, so suffix must be given in lower case: "A.PNG" matches ".png", but
// a suffix of ".PNG" would match nothing.
bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// "%2e", "%2f", "%5c" and "%00" in either case.
bool has_encoded_separator(std::string_view path) {
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    // An escape cut short by the end of the path, such as a final "%2", is passed over rather than
    // refused.
    if (i + 2 >= path.size()) continue;
    const char hi = path[i + 1];
    // Setting bit 0x20 folds 'E', 'F' and 'C' to lower case. It would also turn the control
    // character 0x10 into '0', so the NUL test compares the raw character.
    const char lo = static_cast<char>(path[i + 2] | 0x20);
    if ((hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c') || (hi == '0' && path[i + 2] == '0')) {
      return true;
    }
  }
  return false;
}

Response status_only(int status, std::string_view text) {
  return Response{.status = status, .content_type = std::string(kTextPlain), .body = std::string(text)};
}

}  // namespace

std::optional<std::string_view> request_key(std::string_view path) {
  if (path == "/") return "/index.html";
  if (path.empty() || path[0] != '/') return std::nullopt;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  if (path.find("//") != std::string_view::npos || has_encoded_separator(path)) return std::nullopt;
  // For "/a/b" start takes the values 1 and 3 and stops at 5. A trailing slash yields one last
  // empty component, which is accepted.
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  }};
  // Each extension begins with its only dot, so none is a suffix of another and the order of the
  // table does not affect the result.
  for (const auto& [extension, type] : kTypes) {
    if (ends_with_ignoring_case(key, extension)) return type;
  }
  return "application/octet-stream";
}

Response serve_file(std::span<const EmbeddedFile> table, std::string_view request_path) {
  const auto key = request_key(request_path);
  const EmbeddedFile* file = key ? find_file(table, *key) : nullptr;
  if (file == nullptr) return status_only(404, "Not Found");
  auto bytes = decode(*file);
  if (!bytes.ok()) return status_only(500, "Internal Server Error");
  return Response{.status = 200, .content_type = std::string(content_type_for(file->key)), .body = std::move(*bytes)};
}

Response serve_file(std::string_view request_path) { return serve_file(embedded_files(), request_path); }

std::string header_policy() { return std::string(entry_policy()) + "; frame-ancestors 'none'"; }

}  // namespace vantor::manifest
