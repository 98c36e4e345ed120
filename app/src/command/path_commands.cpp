#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "command/commands.h"
#include "serial/json.h"
#include "shell/panel.h"
#include "util/pathx.h"
#include "util/utf8.h"

// The page's reach onto the desktop: the path picker, a folder in the file
// manager, a link in the browser. Each runs on a dispatcher-pool thread.
namespace vantor::command {
namespace {

using orlo::Error;
using orlo::Result;
using orlo::types::command::OpenExternalUrlCommandRequest;
using orlo::types::command::OpenPathCommandRequest;
using orlo::types::command::PathPickCommandRequest;

constexpr std::string_view kPrivacyPanes = "x-apple.systempreferences:com.apple.preference.security?Privacy_";

// Waits for the user's answer: the path, or none when cancelled. Never on
// the main loop, which the wait would stop.
Result<std::optional<std::string>> pick_path_for_kind(shell::Shell& shell, bool choose_file) {
  auto answer = shell::wait_for_panel(shell, choose_file);
  if (!answer) return Error::message(fmt::format("failed to receive selected path: {}", answer.error().message()));
  if (!answer->ok()) return Error::message(fmt::format("failed to open path picker: {}", answer->error().message()));
  return std::move(*answer).value();
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The existing folder that shows `path`: itself, or the folder it lies in.
Result<std::string> folder_to_open(const std::string& path) {
  if (!names_one_path(path) || !orlo::pathx::is_absolute(path)) {
    return Error::message("path must be absolute");
  }
  if (is_folder(path)) return path;
  const auto parent = orlo::pathx::parent(path);
  if (!parent) return Error::message("path has no parent directory");
  std::string folder(*parent);
  if (!is_folder(folder)) return Error::message(fmt::format("directory does not exist: {}", folder));
  return folder;
}

// Text a link may hold: valid UTF-8 without white space or control characters.
bool is_one_word(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const orlo::utf8::Char c = orlo::utf8::decode(text, i);
    if (!c.valid || c.cp < 0x20 || (c.cp >= 0x7f && c.cp <= 0x9f)) return false;
    // The engine's white-space rule, applied to the one character.
    if (orlo::utf8::trim_white_space(text.substr(i, c.len)).empty()) return false;
    i += c.len;
  }
  return true;
}

// Byte for byte one of the allowed prefixes; a site's ends with the slash
// after the host, so no longer host and no user part passes. The privacy
// panes exist on macOS only: elsewhere the opener would hand such a link to
// whatever claims the scheme, a web browser on some desktops.
bool is_allowed_link(std::string_view url, const WebHosts& hosts, orlo::platform::System system) {
  if (!is_one_word(url)) return false;
  for (const std::string* host : {&hosts.first, &hosts.second}) {
    if (!host->empty() && url.starts_with(fmt::format("https://{}/", *host))) return true;
  }
  return system == orlo::platform::System::MacOs && url.starts_with(kPrivacyPanes);
}

}  // namespace

Answer pick_path(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<PathPickCommandRequest>(args, cmd));
  bool choose_file = false;
  if (req.kind == "file") {
    choose_file = true;
  } else if (req.kind != "directory") {
    return Error::message(fmt::format("unsupported path picker kind: {}", req.kind));
  }
  ORLO_TRY(auto picked, run_job(ctx, cmd, [&] { return pick_path_for_kind(ctx.app.shell, choose_file); }));
  if (!picked) return std::string(kNull);
  return orlo::serial::write_json(orlo::serial::Value::of_string(orlo::utf8::lossy(*picked)));
}

Answer open_path(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<OpenPathCommandRequest>(args, cmd));
  ORLO_TRY(std::string folder, folder_to_open(req.path));
  if (auto opened = ctx.opener->open(folder); !opened) {
    // A tool that could not start says why; one that failed, which folder.
    const bool not_started = opened.error().top().type == orlo::ErrorType::Io;
    return Error::message(fmt::format("failed to open directory: {}", not_started ? opened.error().message() : folder));
  }
  return std::string(kNull);
}

Answer open_external_url(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<OpenExternalUrlCommandRequest>(args, cmd));
  const std::string url(orlo::utf8::trim_white_space(req.url));
  if (!is_allowed_link(url, ctx.web_hosts, ctx.platform->system())) {
    return Error::message("external url is not allowed");
  }
  if (auto opened = ctx.opener->open(url); !opened) {
    return Error::message(fmt::format("failed to open external url: {}", opened.error().message()));
  }
  return std::string(kNull);
}

}  // namespace vantor::command
