#include "platform/places.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "fs/dir.h"
#include "fs/own_folders.h"
#include "util/pathx.h"
#include "util/wildcard.h"

namespace orlo::platform::places {

namespace {

// A place as a catalogue names it and its Linux forms: "~/" is the home
// folder, "{cache}", "{config}", "{data}" and "{state}" the XDG folders; a
// last component with "*" is a name pattern, and "<folder>/*" is the rest of
// a folder once every other place of the table is left out (an aggregate).
// No form: the place exists on macOS only, or is a system folder, which a
// user's program never takes.
struct Place {
  std::string_view named;
  std::array<std::string_view, 3> forms;
};

// clang-format off
constexpr Place kTable[] = {
    // Go: GOCACHE defaults to os.UserCacheDir()/go-build (`go help cache`).
    {"~/Library/Caches/go-build", {"{cache}/go-build"}},
    {"~/.cache/go-build", {"~/.cache/go-build"}},
    // pip: the cache is $XDG_CACHE_HOME/pip on Linux (pip, "Caching").
    {"~/Library/Caches/pip", {"{cache}/pip"}},
    {"~/.cache/pip", {"~/.cache/pip"}},
    // pnpm: store-dir defaults to $XDG_DATA_HOME/pnpm/store; ~/.pnpm-store
    // is the older default (pnpm, "Settings: storeDir").
    {"~/.pnpm-store", {"~/.pnpm-store", "{data}/pnpm/store"}},
    // Yarn 1 caches in $XDG_CACHE_HOME/yarn (`yarn cache dir`), Yarn 2+ in
    // its global folder ~/.yarn/berry/cache (yarnrc "globalFolder").
    {"~/.yarn/cache", {"~/.yarn/cache", "{cache}/yarn", "~/.yarn/berry/cache"}},
    // Homebrew on Linux: HOMEBREW_CACHE is $XDG_CACHE_HOME/Homebrew (`man brew`).
    {"~/Library/Caches/Homebrew", {"{cache}/Homebrew"}},
    // Docker Desktop for Linux keeps its VM and disk image in ~/.docker/desktop
    // (Docker docs, "Install Docker Desktop on Linux"); the CLI's own files
    // are the rest of ~/.docker.
    {"~/Library/Containers/com.docker.docker/Data", {"~/.docker/desktop"}},
    {"~/.docker", {"~/.docker/*"}},
    // Hugging Face: HF_HOME defaults to $XDG_CACHE_HOME/huggingface (huggingface_hub, "Environment variables").
    {"~/.cache/huggingface", {"~/.cache/huggingface"}},
    {"~/Library/Caches/huggingface", {"{cache}/huggingface"}},
    {"~/.cache/torch", {"~/.cache/torch"}},
    {"~/.cache/transformers", {"~/.cache/transformers"}},
    // LM Studio keeps its models in ~/.lmstudio/models on Linux, the row beside this one.
    {"~/Library/Application Support/LM Studio/models", {}},
    // No Linux place documented: the OpenClaw app's log folder, the ChatGPT desktop app.
    {"~/Library/Logs/openclaw", {}},
    {"~/Library/Caches/ChatGPT", {}},
    {"~/Library/Application Support/ChatGPT", {}},
    // Electron apps keep their data in $XDG_CONFIG_HOME/<App>, with the caches
    // "Cache" and "CachedData" in it (Electron, app.getPath("appData")).
    {"~/Library/Caches/Windsurf", {"{config}/Windsurf/Cache", "{config}/Windsurf/CachedData"}},
    // Its state is the rest of that folder: on Linux the caches lie inside it.
    {"~/Library/Application Support/Windsurf", {"{config}/Windsurf/*"}},
    {"~/.cache/github-copilot", {"~/.cache/github-copilot"}},
    {"~/Library/Application Support/Code/Cache", {"{config}/Code/Cache"}},
    {"~/Library/Application Support/Code/CachedData", {"{config}/Code/CachedData"}},
    {"~/.config/Code/Cache", {"~/.config/Code/Cache"}},
    {"~/Library/Application Support/Cursor/Cache", {"{config}/Cursor/Cache"}},
    {"~/Library/Application Support/Cursor/CachedData", {"{config}/Cursor/CachedData"}},
    // Xcode and its simulators exist on macOS only.
    {"~/Library/Developer/Xcode/DerivedData", {}},
    {"~/Library/Developer/Xcode/Archives", {}},
    {"~/Library/Developer/CoreSimulator/Caches", {}},
    // Zed: $XDG_CACHE_HOME/zed and $XDG_DATA_HOME/zed (Zed docs, "Linux").
    {"~/Library/Caches/dev.zed.Zed", {"{cache}/zed"}},
    {"~/Library/Caches/Zed", {"{cache}/zed"}},
    {"~/Library/Application Support/Zed", {"{data}/zed"}},
    // JetBrains IDEs: $XDG_CACHE_HOME/JetBrains/<product><version> (JetBrains,
    // "Directories used by the IDE"); Android Studio the same under Google
    // (Android Studio, "Configure the IDE").
    {"~/Library/Caches/JetBrains", {"{cache}/JetBrains"}},
    {"~/.cache/JetBrains", {"~/.cache/JetBrains"}},
    {"~/Library/Caches/Google/AndroidStudio*", {"{cache}/Google/AndroidStudio*"}},
    // tsserver's typings cache is $XDG_CACHE_HOME/typescript on Linux;
    // rust-analyzer and gopls use the user cache folder too.
    {"~/Library/Caches/typescript", {"{cache}/typescript"}},
    {"~/Library/Caches/rust-analyzer", {"{cache}/rust-analyzer"}},
    {"~/.cache/rust-analyzer", {"~/.cache/rust-analyzer"}},
    {"~/Library/Caches/gopls", {"{cache}/gopls"}},
    {"~/.cache/gopls", {"~/.cache/gopls"}},
    {"~/.cache/pyright", {"~/.cache/pyright"}},
    // The user's cache folder (the XDG base-directory rules): its
    // children that no other place claims.
    {"~/Library/Caches", {"{cache}/*"}},
    // The X session's log and the rootless Xorg server's logs
    // ($XDG_DATA_HOME/xorg, Xorg(1)); the system's logs and crash reports
    // (/var/log, /var/crash) are not the user's.
    {"~/Library/Logs", {"~/.xsession-errors", "{data}/xorg/*.log"}},
    {"/var/log", {}},
    {"~/Library/Logs/DiagnosticReports", {}},
    {"/Library/Logs/DiagnosticReports", {}},
    {"~/Library/Logs/CrashReporter", {}},
    // Browsers' caches (each browser's user-data-directory documentation).
    {"~/Library/Caches/Google/Chrome", {"{cache}/google-chrome", "{cache}/chromium"}},
    {"~/Library/Caches/com.apple.Safari", {}},
    {"~/Library/Safari/LocalStorage", {}},
    {"~/Library/Caches/Microsoft Edge", {"{cache}/microsoft-edge"}},
    {"~/Library/Caches/Firefox", {"{cache}/mozilla/firefox"}},
    {"~/Library/Caches/org.mozilla.firefox", {"{cache}/mozilla/firefox"}},
    {"~/Library/Caches/The Browser Company", {}},
    {"~/Library/Caches/arc", {}},
    {"~/Library/Caches/BraveSoftware", {"{cache}/BraveSoftware"}},
    // Apple Mail, Time Machine, Spotlight: macOS only.
    {"~/Library/Mail/V*/MailData/Envelope Index", {}},
    {"~/Library/Containers/com.apple.mail/Data/Library/Caches", {}},
    {"~/Library/Mail/V*/MailData/AvailableFeeds", {}},
    {"/.MobileBackups", {}},
    {"/System/Volumes/Data/.MobileBackups", {}},
    {"/.Spotlight-V100", {}},
    {"/System/Volumes/Data/.Spotlight-V100", {}},
    // The desktop's Trash (as freedesktop.org desktops keep it).
    {"~/.Trash", {"{data}/Trash"}},
    // fontconfig's per-user cache ($XDG_CACHE_HOME/fontconfig, fonts-conf(5));
    // the system's (/var/cache/fontconfig) is not the user's.
    {"~/Library/Caches/com.apple.fonts", {"{cache}/fontconfig"}},
    {"/Library/Caches/com.apple.fonts", {}},
    {"~/Library/Caches/com.apple.ATS", {}},
    // Application data: Electron's appData ($XDG_CONFIG_HOME) and the XDG data
    // folder; Flatpak's per-application sandboxes (~/.var/app, Flatpak docs).
    {"~/Library/Application Support", {"{config}", "{data}"}},
    {"~/Library/Containers", {"~/.var/app"}},
    {"~/Library/Application Scripts", {}},
    {"~/Library/Group Containers", {}},
    // pnpm's home (PNPM_HOME): $XDG_DATA_HOME/pnpm.
    {"~/Library/pnpm", {"{data}/pnpm"}},
    // Android Studio's default SDK folder on Linux is ~/Android/Sdk.
    {"~/Library/Android", {"~/Android"}},
    {"~/Library/Developer", {}},
    // iCloud Drive.
    {"~/Library/Mobile Documents", {}},
};

// What tools document as state although it lies in their cache folder: the
// aggregates never take it. Poetry creates its virtual environments in
// {cache-dir}/virtualenvs (Poetry, "Configuration: virtualenvs.path"); Xfce
// saves its sessions in $XDG_CACHE_HOME/sessions (xfce4-session).
constexpr std::string_view kKeptOut[] = {
    "{cache}/pypoetry/virtualenvs",
    "{cache}/sessions",
};
// clang-format on

// Folders only macOS has, for texts the table does not hold.
constexpr std::string_view kMacOnly[] = {
    "~/Library",
    "/Library",
    "/Applications",
    "~/Applications",
    "/System",
    "~/.Trash",
};

std::string under(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  return pathx::join(base, rest);
}

std::string fill_in(std::string_view form, const std::string& home, const XdgDirs& xdg) {
  struct Prefix {
    std::string_view token;
    const std::string* base;
  };
  const Prefix prefixes[] = {
      {"{cache}", &xdg.cache}, {"{config}", &xdg.config}, {"{data}", &xdg.data}, {"{state}", &xdg.state}};
  for (const Prefix& p : prefixes) {
    if (form.substr(0, p.token.size()) != p.token) continue;
    std::string_view rest = form.substr(p.token.size());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return under(*p.base, rest);
  }
  if (form == "~") return home;
  if (form.substr(0, 2) == "~/") return under(home, form.substr(2));
  return std::string(form);
}

// `named` with "~" written for the home folder, so a path built from the
// home (the leftover rule's folders) finds its row.
std::string as_named(std::string_view named, const std::string& home) {
  if (!pathx::is_absolute(named) || home.empty() || !pathx::starts_with(named, home)) return std::string(named);
  const auto all = pathx::components(named);
  const std::size_t skip = pathx::components(home).size();
  std::string out = "~";
  for (std::size_t i = skip; i < all.size(); ++i) {
    out += '/';
    out += all[i];
  }
  return out;
}

const Place* find(std::string_view named) {
  for (const Place& p : kTable) {
    if (pathx::equal(p.named, named)) return &p;
  }
  return nullptr;
}

bool whole_folder_pattern(std::string_view form) { return pathx::file_name(form) == std::string_view("*"); }

std::string folder_of(std::string_view place) { return std::string(pathx::parent(place).value_or("/")); }

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when a claim lies strictly inside `path`: somewhere below it, not at it.
// A pattern claim lies in its folder.
bool holds(std::string_view path, std::string_view claim) {
  if (is_pattern(claim)) return pathx::starts_with(folder_of(claim), path);
  return pathx::starts_with(claim, path) && !pathx::equal(claim, path);
}

void take(const std::string& folder, std::string_view name_pattern, const std::vector<std::string_view>& claims,
          std::vector<std::string>& out) {
  if (!is_dir(folder)) return;
  auto listing = fs::dir::list(folder, fs::dir::StatMode::None, fs::dir::Follow::Yes);
  if (!listing.ok()) return;
  for (const auto& e : listing->entries) {
    if (!wildcard::matches(name_pattern, e.name)) continue;
    std::string child = pathx::join(folder, e.name);
    bool covered = false;
    bool holding = false;
    for (const std::string_view c : claims) {
      if (covers(c, child)) {
        covered = true;
        break;
      }
      if (holds(child, c)) holding = true;
    }
    if (covered) continue;
    if (holding) {
      take(child, "*", claims, out);
      continue;
    }
    out.push_back(std::move(child));
  }
}

}  // namespace

Places::Places(std::string home, XdgDirs xdg) : home_(std::move(home)) {
  const XdgDirs defaults = XdgDirs::defaults(home_);
  auto pick = [](std::string& own, const std::string& fallback) {
    if (!pathx::is_absolute(own)) own = fallback;
  };
  pick(xdg.cache, defaults.cache);
  pick(xdg.config, defaults.config);
  pick(xdg.data, defaults.data);
  pick(xdg.state, defaults.state);
  xdg_ = std::move(xdg);

  for (const Place& p : kTable) {
    for (const std::string_view form : p.forms) {
      if (form.empty() || whole_folder_pattern(form)) continue;
      claimed_.push_back(fill_in(form, home_, xdg_));
    }
  }
  for (const std::string_view form : kKeptOut) claimed_.push_back(fill_in(form, home_, xdg_));
  for (const std::string* base : {&xdg_.cache, &xdg_.config, &xdg_.data, &xdg_.state}) claimed_.push_back(*base);
  const fs::OwnFolders own(home_);
  claimed_.insert(claimed_.end(), own.paths().begin(), own.paths().end());
}

Places Places::for_home(std::string home) {
  XdgDirs xdg = XdgDirs::defaults(home);
  return Places(std::move(home), std::move(xdg));
}

std::vector<std::string> Places::macos_only_folders() const { return {pathx::join(home_, "Library")}; }

std::vector<std::string> Places::resolve(std::string_view named) const { return resolve_forms(named, false); }

std::vector<std::string> Places::resolve_keeping_tilde(std::string_view named) const {
  return resolve_forms(named, true);
}

std::vector<std::string> Places::resolve_forms(std::string_view named, bool keep_tilde) const {
  const std::string key = as_named(named, home_);
  const auto written = [&](std::string_view form) {
    std::string place = fill_in(form, home_, xdg_);
    // The default XDG folders lie in the home folder: written with "~" as the catalogues write theirs.
    return keep_tilde ? as_named(place, home_) : place;
  };
  std::vector<std::string> out;
  if (const Place* p = find(key)) {
    for (const std::string_view form : p->forms) {
      if (!form.empty()) out.push_back(written(form));
    }
    return out;
  }
  for (const std::string_view mac : kMacOnly) {
    if (pathx::starts_with(key, mac)) return out;
  }
  out.push_back(keep_tilde ? std::string(named) : fill_in(key, home_, xdg_));
  return out;
}

bool is_pattern(std::string_view place) {
  const auto name = pathx::file_name(place);
  return name && name->find('*') != std::string_view::npos;
}

bool covers(std::string_view place, std::string_view path) {
  if (!is_pattern(place)) return pathx::starts_with(path, place);
  const auto at = pathx::components(place);
  const auto in = pathx::components(path);
  if (in.size() < at.size()) return false;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    if (at[i] != in[i]) return false;
  }
  return wildcard::matches(at.back(), in[at.size() - 1]);
}

std::vector<std::string> expand(std::string_view pattern, const Places& places) {
  return expand(pattern, places.home(), places.claimed());
}

std::vector<std::string> expand(std::string_view pattern, std::string_view home,
                                const std::vector<std::string>& claimed) {
  std::vector<std::string> out;
  if (!is_pattern(pattern)) return out;
  const std::string folder = folder_of(pattern);
  // Taking apart the home folder, or a folder above it, would take everything.
  if (pathx::starts_with(home, folder)) return out;
  // Only claims inside the folder matter; one at or above it is what it
  // stands for (the cache folder among the XDG folders), not something to leave out.
  std::vector<std::string_view> claims;
  for (const std::string& c : claimed) {
    if (pathx::equal(c, pattern)) continue;
    if (is_pattern(c)) {
      const std::string claim_folder = folder_of(c);
      if (pathx::starts_with(folder, claim_folder) && !pathx::equal(folder, claim_folder)) continue;
    } else if (pathx::starts_with(folder, c)) {
      continue;
    }
    claims.push_back(c);
  }
  take(folder, *pathx::file_name(pattern), claims, out);
  return out;
}

}  // namespace orlo::platform::places
