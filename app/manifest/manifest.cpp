/*
 * Turns the program's constants into one finished AppManifest, or into an error that says which
 * input was refused. compiled_inputs collects the constants, and build_manifest parses or checks
 * the version, the development server, the updater pair and the entry page before it fills in a
 * single field. A manifest that exists has therefore passed all of these checks. The parsing
 * helpers report a fault as a view of a string literal, empty when there is none, and their
 * callers wrap it in a message quoting the input. After that the lookups only read.
 */
#include "manifest/manifest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "build_settings.h"
#include "manifest/window_icon.h"

namespace vantor::manifest {
namespace {

constexpr std::string_view kVersion = "0.1.19";
// Serves both as the main window's page and as the key build_manifest insists on, so the window
// cannot name a page that went unchecked.
constexpr std::string_view kEntryKey = "/index.html";

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for an empty string, so the gap in "1..3" is refused as a missing number.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Why `part` is not a version number, or empty when it is one.
std::string_view number_fault(std::string_view part, std::uint64_t& out) {
  if (!all_digits(part)) return "expected major.minor.patch of decimal numbers";
  // "0" passes, "01" does not.
  if (part.size() > 1 && part[0] == '0') return "a number has a leading zero";
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  // Only digits get this far, so what remains is overflow: 18446744073709551615 fits in 64 bits,
  // 18446744073709551616 does not.
  if (ec != std::errc() || end != part.data() + part.size()) return "a number is too large";
  return {};
}

// Why a dot-separated list of identifiers is not one, or empty when it is.
std::string_view identifiers_fault(std::string_view list, bool numeric_without_leading_zero) {
  std::size_t start = 0;
  while (true) {
    // For "rc.1" the first round takes "rc" and sets start to 3, the second takes "1" and ends.
    // After a trailing dot start equals the list's size, which substr permits, and the empty rest
    // is refused below; an empty list ends the same way.
    const std::size_t dot = list.find('.', start);
    const std::string_view id =
        list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return "an empty identifier";
    for (char c : id) {
      if (!is_identifier_char(c)) return "an identifier holds a character other than 0-9, A-Z, a-z and -";
    }
    // "rc.01" is refused, while "rc.0" and "0a1" pass. Build parts skip this rule, so "+001" is
    // accepted.
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return "a numeric pre-release identifier has a leading zero";
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Fills `v` as it goes, so after a fault it is half written and must be dropped, as parse_version
// does.
std::string_view version_fault(std::string_view text, Version& v) {
  std::string_view rest = text;
  // The build part comes off first because it may hold a "-" itself: "1.0.0+a-b" has no
  // pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto fault = identifiers_fault(v.build, false); !fault.empty()) return fault;
  }
  // Cuts at the first "-" only, so "1.0.0-a-b" has the pre-release "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto fault = identifiers_fault(v.pre_release, true); !fault.empty()) return fault;
  }
  std::uint64_t* numbers[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return "expected major.minor.patch of decimal numbers";
    if (auto fault = number_fault(rest.substr(0, dot), *numbers[i]); !fault.empty()) return fault;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return {};
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Lets unique_ptr release the handle on each early return of parse_dev_server.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL, or none when the URL does not have it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // Without flags curl reports a port only when the address spells one out, and a part that is
  // absent comes back as an error code.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  // The text was allocated by curl and has to go back through curl_free, after the copy.
  curl_free(text);
  return out;
}

orlo::Result<DevServer> parse_dev_server(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return orlo::Error::message(fmt::format("invalid development-server address \"{}\": {}", text, why));
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return invalid("out of memory");
  const std::string owned(text);
  // curl reads up to the first NUL, so it would judge a shorter address than the one stored in
  // `url`.
  if (owned.find('\0') != std::string::npos) return invalid("not a URL");
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return invalid("not a URL");
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  // An absent scheme compares unequal to "http" as well, so this also covers that case.
  if (scheme != "http" || !host) return invalid("not an http URL");
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_QUERY) ||
      url_part(url.get(), CURLUPART_FRAGMENT)) {
    return invalid("a user, a query or a fragment is not allowed");
  }
  if (!is_loopback_host(*host)) return invalid("not on this machine (localhost, 127.0.0.0/8 or [::1])");
  std::string origin = fmt::format("http://{}", *host);
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) origin += ":" + *port;
  return DevServer{.url = owned, .origin = std::move(origin)};
}

UpdaterSettings updater_settings(std::string_view host, std::string_view pubkey) {
  UpdaterSettings updater;
  // Leaves endpoints and key empty, which makes active() false.
  if (host.empty()) return updater;
  updater.endpoints.push_back(fmt::format("https://{}/api/updates/check?product=brevane-vantor", host));
  updater.pubkey = std::string(pubkey);
  return updater;
}

WindowDef main_window() {
  const LogicalSize size{960, 680};
  WindowDef w;
  w.label = "main";
  w.page = std::string(kEntryKey);
  w.title = "Vantor";
  w.size = size;
  // The starting size is also the minimum: the window can grow but not shrink below 960 by 680.
  w.min_size = size;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.visible = w.focus = true;
  w.decorations = w.shadow = true;
  w.title_bar = TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.window_buttons = LogicalPosition{16, 24};
  return w;
}

}  // namespace

orlo::Result<Version> parse_version(std::string_view text) {
  Version v;
  if (auto fault = version_fault(text, v); !fault.empty()) {
    return orlo::Error::message(fmt::format("invalid version \"{}\": {}", text, fault));
  }
  v.text = std::string(text);
  return v;
}

ManifestInputs compiled_inputs() {
  const std::string_view version =
      build_settings::kTestVersion.empty() ? kVersion : std::string_view(build_settings::kTestVersion);
  return ManifestInputs{
      .version = version,
      .update_host = build_settings::kUpdateHost,
      .update_pubkey = build_settings::kUpdatePubkey,
      .dev_server_url = build_settings::kDevServerUrl,
      .files = embedded_files(),
  };
}

orlo::Result<AppManifest> build_manifest(const ManifestInputs& inputs) {
  ORLO_TRY(Version version, parse_version(inputs.version));
  std::optional<DevServer> dev_server;
  if (!inputs.dev_server_url.empty()) {
    ORLO_TRY(DevServer server, parse_dev_server(inputs.dev_server_url));
    dev_server = std::move(server);
  }
  // True when exactly one of the two is empty; both empty means no updater.
  if (inputs.update_host.empty() != inputs.update_pubkey.empty()) {
    return orlo::Error::message("the updater needs both an update host and a public key, or neither");
  }
  // This is a binary search, so inputs.files must be sorted by key.
  if (find_file(inputs.files, kEntryKey) == nullptr) {
    return orlo::Error::message(fmt::format("the embedded page has no {}", kEntryKey));
  }

  AppManifest m;
  m.identity_ = Identity{
      .product_name = "Vantor",
      .version = std::move(version),
      .identifier = "com.vantor.desktop",
      .package_name = "van-tor",
      .authors = {},
      .description = {},
  };
  m.windows_.push_back(main_window());
  // Only the span is stored: the table must outlive the manifest.
  m.files_ = inputs.files;
  m.plugins_ = PluginSettings{
      .url_schemes = {"vantor"},
      .updater = updater_settings(inputs.update_host, inputs.update_pubkey),
  };
  m.bundle_ = BundleSettings{
      .icons = {"icons/32x32.png",
                "icons/128x128.png",
                "icons/128x128@2x.png",
                "icons/icon.icns",
                "icons/icon.ico",
                "icons/icon.png"},
      .minimum_macos_version = "10.13",
  };
  m.dev_server_ = std::move(dev_server);
  return m;
}

// The pointer refers into the manifest's own list and is good only as long as that list.
const WindowDef* AppManifest::window(std::string_view label) const {
  for (const WindowDef& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const EmbeddedFile* AppManifest::file(std::string_view key) const { return find_file(files_, key); }

WindowIcon AppManifest::window_icon() const {
  return WindowIcon{.width = kWindowIconSide, .height = kWindowIconSide, .rgba = window_icon_rgba()};
}

}  // namespace vantor::manifest
