#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

// The loopback backend's rules for who may open the page's connection: a
// per-launch random token, and Host and Origin headers that name this very
// listener. A web page elsewhere in a browser can reach 127.0.0.1 too; it
// cannot read the token, and it cannot make its Origin say ours.
namespace vantor::shell::loopback {

// The file in the runtime folder that holds the page's address.
inline constexpr std::string_view kLaunchUrlName = "launch-url";

// 256 random bits as 64 lowercase hex digits.
orlo::Result<std::string> make_token();
// Compares in time that depends only on the lengths.
bool token_equal(std::string_view expected, std::string_view given);
// "127.0.0.1:<port>" or "localhost:<port>", exactly.
bool host_allowed(std::string_view host, std::uint16_t port);
// "http://" followed by the (already checked) Host.
bool origin_allowed(std::string_view origin, std::string_view host);

// The value of parameter `name` in a URL's query (the part after "?",
// still escaped), read as a form: percent escapes decoded, "+" a blank, the
// last of a repeated name counting, a pair that does not decode skipped.
// None when no pair names it. The value may hold any byte, NUL too.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Why an upgrade to the bridge is refused, or empty when it may go on.
// `token` is the query parameter (none when absent), `host` and `origin` the
// headers (null when absent).
std::string_view refusal(std::string_view expected_token, std::optional<std::string_view> token, const char* host,
                         const char* origin, std::uint16_t port);

// "http://127.0.0.1:<port>/#token=<token>"
std::string launch_url(std::uint16_t port, std::string_view token);
// Writes `url` to a new 0600 file in the folder and renames it onto
// launch-url, so a reader never sees half an address or a file another user
// could have prepared.
orlo::Result<void> write_launch_url(int dir_fd, std::string_view url);
// Removes launch-url; a missing one is fine.
void remove_launch_url(int dir_fd);

}  // namespace vantor::shell::loopback
