#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/embedded.h"
#include "util/result.h"

// What the application declares about itself, compiled into the program:
// its identity, the one window and its webview, the page's files, the URL
// scheme, the updater's settings, the window icon and the packaging
// settings. Built once at start-up by build_manifest, then owned by the shell
// and never changed: every accessor may be called from any thread.
namespace vantor::manifest {

// A semantic version: major.minor.patch, then an optional "-" pre-release and
// an optional "+" build part.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without its "-"; empty when there is none
  std::string build;        // without its "+"; empty when there is none
  std::string text;         // as written
  friend bool operator==(const Version&, const Version&) = default;
};

// Fails, naming the text, unless it is a semantic version (2.0.0 rules: no
// leading zeros in numbers, identifiers of [0-9A-Za-z-], none empty).
orlo::Result<Version> parse_version(std::string_view text);

struct Identity {
  std::string product_name;
  Version version;
  std::string identifier;
  std::string package_name;
  std::vector<std::string> authors;
  std::string description;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// Overlay: the page fills the whole window, the strip under the title bar
// included, and the window buttons float over it.
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class Theme { Light, Dark };

// What the shell sets up in a window's webview. An unset optional leaves the
// shell's default.
struct WebviewSettings {
  bool drag_drop = true;  // files dropped on the window reach the shell as events
  bool link_previews = true;
  bool scripts = true;
  bool autofill = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool private_browsing = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> extra_browser_args;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store;
  std::optional<std::string> background_colour;
  std::optional<std::string> window_effects;
};

struct WindowDef {
  std::string label;
  std::string page;  // the key of the page it shows in the embedded files
  std::string title;
  LogicalSize size;  // of the content area at start
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: the system places it
  bool center = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool visible = false;
  bool focus = false;
  bool decorations = false;
  bool shadow = false;
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> window_buttons;  // close, minimise, zoom; none: the system's place
  std::optional<Theme> theme;                     // none: follows the system's appearance
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  WebviewSettings webview;
};

struct SecuritySettings {
  // The shell's protocol for reading local files by URL, and its scope.
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;
};

// Where development runs load the page from instead of the embedded files.
struct DevServer {
  std::string url;
  std::string origin;  // "http://host[:port]": takes the application scheme's place
};

struct UpdaterSettings {
  // Empty when the build names no update host: the updater is off.
  std::vector<std::string> endpoints;
  // Base64 text of the minisign public key file (a comment line, then the
  // key line) every update package is verified against; empty when off.
  std::string pubkey;
  bool active() const { return !endpoints.empty(); }
};

struct PluginSettings {
  std::vector<std::string> url_schemes;
  UpdaterSettings updater;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_macos_version;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // straight RGBA rows from the top; static storage
};

// What the manifest is built from: the program's own constants
// (compiled_inputs), or others in tests.
struct ManifestInputs {
  std::string_view version;
  std::string_view update_host;     // empty: the updater is off
  std::string_view update_pubkey;   // set exactly when update_host is
  std::string_view dev_server_url;  // empty: none (always so outside Debug builds)
  std::span<const EmbeddedFile> files;
};

// The version, the build settings and the embedded page of this program.
ManifestInputs compiled_inputs();

class AppManifest;

// Builds the manifest. Fails with a message when the version is not a
// semantic version, when the development-server address is not a loopback
// http URL, when the update host comes without a key (or the key without a
// host), or when the files lack the window's page.
orlo::Result<AppManifest> build_manifest(const ManifestInputs& inputs = compiled_inputs());

class AppManifest {
 public:
  const Identity& identity() const { return identity_; }
  // Exactly one: "main".
  std::span<const WindowDef> windows() const { return windows_; }
  // The window with this label, or nullptr.
  const WindowDef* window(std::string_view label) const;
  // The embedded file with exactly this key ("/index.html"), or nullptr;
  // serve.h turns request paths into keys and answers.
  const EmbeddedFile* file(std::string_view key) const;
  std::span<const EmbeddedFile> files() const { return files_; }
  // The default icon of the shell's windows.
  WindowIcon window_icon() const;
  const PluginSettings& plugins() const { return plugins_; }
  const SecuritySettings& security() const { return security_; }
  const BundleSettings& bundle() const { return bundle_; }
  const std::optional<DevServer>& dev_server() const { return dev_server_; }
  // The page permissions are kept beside the manifest (permissions.h).

 private:
  friend orlo::Result<AppManifest> build_manifest(const ManifestInputs& inputs);
  AppManifest() = default;

  Identity identity_;
  std::vector<WindowDef> windows_;
  std::span<const EmbeddedFile> files_;
  PluginSettings plugins_;
  SecuritySettings security_;
  BundleSettings bundle_;
  std::optional<DevServer> dev_server_;
};

}  // namespace vantor::manifest
