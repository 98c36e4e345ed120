/*
 * Builds the program's manifest from its compiled-in inputs, or from inputs with chosen settings,
 * and checks the result value by value: identity, main window, plugins, development server and
 * icon. Each build either yields a manifest or fails with one exact message, and those messages
 * are compared as text. Version parsing is also tested directly, because its errors come out of
 * the build unchanged. Most tests set the version and the server settings themselves, so they hold
 * however this build was configured.
 */
#include "manifest/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace vantor::manifest {
namespace {

// The compiled-in inputs with other settings: the test's own updater and
// development-server settings on the program's page.
ManifestInputs inputs_with(std::string_view version, std::string_view dev_server = "", std::string_view host = "",
                           std::string_view key = "") {
  // Starts from the compiled-in inputs to keep the embedded page and the rest, then replaces just
  // these four settings. Those left out become empty, whatever this build was given.
  ManifestInputs in = compiled_inputs();
  in.version = version;
  in.dev_server_url = dev_server;
  in.update_host = host;
  in.update_pubkey = key;
  return in;
}

TEST(Manifest, DeclaresTheProductsIdentity) {
  // A test build may carry another version text: the manifest is built
  // exactly when that text parses.
  if (constexpr std::string_view other = VANTOR_TEST_VERSION_OVERRIDE; !other.empty()) {
    EXPECT_EQ(compiled_inputs().version, other);
    auto built = build_manifest();
    auto parsed = parse_version(other);
    // Both must succeed or both must fail. On failure the build has to pass on the parser's own
    // message.
    ASSERT_EQ(built.ok(), parsed.ok());
    if (!built.ok()) {
      EXPECT_EQ(built.error().message(), parsed.error().message());
    }
    // The values below are those of the default version, so they cannot be checked in such a
    // build.
    GTEST_SKIP() << "this build's version is " << other;
  }
  auto m = build_manifest();
  ASSERT_TRUE(m.ok()) << m.error().full_text();
  const Identity& id = m->identity();
  EXPECT_EQ(id.product_name, "Vantor");
  // The parsed version also keeps its source text, so the whole struct is compared, not just the
  // three numbers.
  EXPECT_EQ(id.version,
            (Version{.major = 0, .minor = 1, .patch = 19, .pre_release = "", .build = "", .text = "0.1.19"}));
  EXPECT_EQ(id.identifier, "com.vantor.desktop");
  EXPECT_EQ(id.package_name, "van-tor");
  EXPECT_TRUE(id.authors.empty());
  EXPECT_TRUE(id.description.empty());
  EXPECT_EQ(m->bundle().icons,
            (std::vector<std::string>{"icons/32x32.png",
                                      "icons/128x128.png",
                                      "icons/128x128@2x.png",
                                      "icons/icon.icns",
                                      "icons/icon.ico",
                                      "icons/icon.png"}));
  EXPECT_EQ(m->bundle().minimum_macos_version, "10.13");
  EXPECT_FALSE(m->security().asset_protocol);
  EXPECT_TRUE(m->security().asset_scope.empty());
}

TEST(Manifest, DefinesTheOneMainWindow) {
  auto m = build_manifest(inputs_with("0.1.19"));
  ASSERT_TRUE(m.ok()) << m.error().full_text();
  ASSERT_EQ(m->windows().size(), 1u);
  const WindowDef* w = m->window("main");
  // The lookup returns a pointer into the manifest's own list and not a copy, so it is valid only
  // as long as the manifest. An unknown label gives null.
  ASSERT_EQ(w, m->windows().data());
  EXPECT_EQ(m->window("other"), nullptr);

  EXPECT_EQ(w->title, "Vantor");
  EXPECT_EQ(w->page, "/index.html");
  // The page the window opens must be among the embedded files, or there would be nothing to show.
  EXPECT_NE(m->file(w->page), nullptr);
  // The starting size is also the smallest, so the window can grow but never shrink below it, and
  // no largest size is set.
  EXPECT_EQ(w->size, (LogicalSize{960, 680}));
  EXPECT_EQ(w->min_size, (LogicalSize{960, 680}));
  EXPECT_EQ(w->max_size, std::nullopt);
  EXPECT_EQ(w->position, std::nullopt);
  EXPECT_FALSE(w->center);
  EXPECT_EQ(w->title_bar, TitleBarStyle::Overlay);
  EXPECT_TRUE(w->hidden_title);
  EXPECT_EQ(w->window_buttons, (LogicalPosition{16, 24}));
  EXPECT_EQ(w->theme, std::nullopt);

  // Flags that should be off are entered negated, so each row must come out true and one loop can
  // check them all. The name tells which one failed.
  const std::vector<std::pair<const char*, bool>> flags = {
      {"resizable", w->resizable},
      {"maximizable", w->maximizable},
      {"minimizable", w->minimizable},
      {"closable", w->closable},
      {"visible", w->visible},
      {"focus", w->focus},
      {"decorations", w->decorations},
      {"shadow", w->shadow},
      {"transparent", !w->transparent},
      {"fullscreen", !w->fullscreen},
      {"maximized", !w->maximized},
      {"always_on_top", !w->always_on_top},
      {"always_on_bottom", !w->always_on_bottom},
      {"on_all_workspaces", !w->on_all_workspaces},
      {"content_protected", !w->content_protected},
      {"skip_taskbar", !w->skip_taskbar},
      {"accept_first_mouse", !w->accept_first_mouse},
      {"webview drag_drop", w->webview.drag_drop},
      {"webview link_previews", w->webview.link_previews},
      {"webview scripts", w->webview.scripts},
      {"webview autofill", w->webview.autofill},
      {"webview zoom_hotkeys", !w->webview.zoom_hotkeys},
      {"webview browser_extensions", !w->webview.browser_extensions},
      {"webview private_browsing", !w->webview.private_browsing},
  };
  for (const auto& [name, as_declared] : flags) EXPECT_TRUE(as_declared) << name;
  const WebviewSettings& v = w->webview;
  // The list holds pointers to avoid copying the settings, and it compiles only while these fields
  // share one type.
  for (const auto* unset : {&v.user_agent,
                            &v.proxy_url,
                            &v.extra_browser_args,
                            &v.data_directory,
                            &v.data_store,
                            &v.background_colour,
                            &v.window_effects}) {
    EXPECT_EQ(*unset, std::nullopt);
  }
}

TEST(Manifest, RegistersOnlyItsSchemeAndLeavesTheUpdaterOffWithoutAHost) {
  // Given no host and no key, the updater is off and has neither endpoints nor a key, which is a
  // valid setup and not an error.
  auto m = build_manifest(inputs_with("0.1.19"));
  ASSERT_TRUE(m.ok()) << m.error().full_text();
  EXPECT_EQ(m->plugins().url_schemes, std::vector<std::string>{"vantor"});
  EXPECT_FALSE(m->plugins().updater.active());
  EXPECT_TRUE(m->plugins().updater.endpoints.empty());
  EXPECT_TRUE(m->plugins().updater.pubkey.empty());
  EXPECT_EQ(m->dev_server(), std::nullopt);

  // This build's own settings: the default has no host.
  auto built = build_manifest();
  // Skipped when the build's own settings do not make a manifest, for instance with a version text
  // that does not parse.
  if (built.ok()) {
    EXPECT_EQ(built->plugins().updater.active(), !compiled_inputs().update_host.empty());
  }
}

TEST(Manifest, PointsTheUpdaterAtTheHostItIsBuiltWith) {
  // Plain filler is accepted here, so building the manifest does not prove that a key is usable.
  const std::string key(152, 'A');
  auto m = build_manifest(inputs_with("0.1.19", "", "updates.example.test", key));
  ASSERT_TRUE(m.ok()) << m.error().full_text();
  EXPECT_TRUE(m->plugins().updater.active());
  EXPECT_EQ(m->plugins().updater.endpoints,
            std::vector<std::string>{"https://updates.example.test/api/updates/check?product=brevane-vantor"});
  EXPECT_EQ(m->plugins().updater.pubkey, key);

  // Each half is tried without the other. Either way the build fails, so an update host is never
  // set up without a key to go with it.
  for (const auto& [host, pubkey] : {std::pair<std::string_view, std::string_view>{"updates.example.test", ""},
                                     std::pair<std::string_view, std::string_view>{"", key}}) {
    auto half = build_manifest(inputs_with("0.1.19", "", host, pubkey));
    ASSERT_FALSE(half.ok()) << host;
    EXPECT_EQ(half.error().message(), "the updater needs both an update host and a public key, or neither");
  }
}

TEST(Manifest, VersionsParseAsSemanticVersions) {
  struct Good {
    std::string_view text;
    Version want;
  };
  // Leading zeros are allowed in build text (001) and in a pre-release part with a letter (0a).
  // The last row is the largest unsigned 64-bit number, and the bad list has the number one above
  // it.
  const Good good[] = {
      {"0.1.19", {0, 1, 19, "", "", "0.1.19"}},
      {"0.0.0", {0, 0, 0, "", "", "0.0.0"}},
      {"10.20.30-rc.1+build.5", {10, 20, 30, "rc.1", "build.5", "10.20.30-rc.1+build.5"}},
      {"1.0.0-x-y.0a+001", {1, 0, 0, "x-y.0a", "001", "1.0.0-x-y.0a+001"}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", "", "18446744073709551615.0.0"}},
  };
  for (const auto& [text, want] : good) {
    auto v = parse_version(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
    EXPECT_EQ(*v, want) << text;
  }

  struct Bad {
    std::string_view text;
    std::string_view why;
  };
  // Each row breaks one rule and names the message it must give. A pre-release of 01 is refused
  // because it is all digits, unlike 0a above.
  const Bad bad[] = {
      {"", "expected major.minor.patch of decimal numbers"},
      {"0.1", "expected major.minor.patch of decimal numbers"},
      {"0.1.19.1", "expected major.minor.patch of decimal numbers"},
      {"v0.1.19", "expected major.minor.patch of decimal numbers"},
      {" 0.1.19", "expected major.minor.patch of decimal numbers"},
      {"0.1.x", "expected major.minor.patch of decimal numbers"},
      {"0..19", "expected major.minor.patch of decimal numbers"},
      {"01.1.19", "a number has a leading zero"},
      {"0.1.019", "a number has a leading zero"},
      {"18446744073709551616.0.0", "a number is too large"},
      {"0.1.19-", "an empty identifier"},
      {"0.1.19+", "an empty identifier"},
      {"0.1.19-a..b", "an empty identifier"},
      {"0.1.19-01", "a numeric pre-release identifier has a leading zero"},
      {"0.1.19-a_b", "an identifier holds a character other than 0-9, A-Z, a-z and -"},
      {"0.1.19+b~", "an identifier holds a character other than 0-9, A-Z, a-z and -"},
  };
  for (const auto& [text, why] : bad) {
    auto v = parse_version(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message(), fmt::format("invalid version \"{}\": {}", text, why));
  }
}

// The version's message comes through as it is, with no text added about the manifest.
TEST(Manifest, FailsToBuildOnAVersionThatDoesNotParse) {
  auto m = build_manifest(inputs_with("0.1"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "invalid version \"0.1\": expected major.minor.patch of decimal numbers");
}

TEST(Manifest, TakesOnlyALoopbackHttpDevelopmentServer) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"http://localhost:5173/", "http://localhost:5173"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://127.1.2.3/", "http://127.1.2.3"},
  };
  for (const auto& [url, origin] : good) {
    auto m = build_manifest(inputs_with("0.1.19", url));
    ASSERT_TRUE(m.ok()) << url << ": " << m.error().message();
    ASSERT_TRUE(m->dev_server().has_value());
    EXPECT_EQ(m->dev_server()->url, url);
    EXPECT_EQ(m->dev_server()->origin, origin);
  }

  const std::pair<std::string_view, std::string_view> bad[] = {
      {"not a url", "not a URL"},
      {"http://", "not a URL"},
      {"https://127.0.0.1:5173", "not an http URL"},
      {"file:///tmp/page", "not an http URL"},
      {"http://example.com:5173", "not on this machine (localhost, 127.0.0.0/8 or [::1])"},
      {"http://10.0.0.1:5173", "not on this machine (localhost, 127.0.0.0/8 or [::1])"},
      {"http://127.0.0.1.example.com/", "not on this machine (localhost, 127.0.0.0/8 or [::1])"},
      {"http://user@localhost:5173", "a user, a query or a fragment is not allowed"},
      {"http://localhost:5173/?x=1", "a user, a query or a fragment is not allowed"},
  };
  for (const auto& [url, why] : bad) {
    auto m = build_manifest(inputs_with("0.1.19", url));
    ASSERT_FALSE(m.ok()) << url;
    EXPECT_EQ(m.error().message(), fmt::format("invalid development-server address \"{}\": {}", url, why));
  }
}

TEST(Manifest, NeedsTheWindowsPageAmongItsFiles) {
  ManifestInputs in = inputs_with("0.1.19");
  // Replaces the embedded files with a list that lacks the window's page. Everything else is
  // valid, so the error can only come from that.
  const EmbeddedFile only_logo[] = {{"/logo.svg", "", 0, 0}};
  in.files = only_logo;
  auto m = build_manifest(in);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "the embedded page has no /index.html");
}

TEST(Manifest, WindowIconShowsTheArtworkAt32Pixels) {
  auto m = build_manifest(inputs_with("0.1.19"));
  ASSERT_TRUE(m.ok()) << m.error().full_text();
  const WindowIcon icon = m->window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 by 32 pixels of four bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows run from the top and each pixel is red, green, blue, alpha. Pixel (16, 0) starts at byte
  // 64 and pixel (0, 16) at byte 2048.
  auto pixel = [&](int x, int y) {
    const auto at = static_cast<std::size_t>((y * 32 + x) * 4);
    return std::array<int, 4>{icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
  };
  // The limits are loose, so small differences in shade from scaling the artwork do not fail the
  // test. Both colours must be fully opaque.
  auto is_blue = [](std::array<int, 4> p) { return p[3] == 255 && p[2] > 180 && p[0] < 120; };
  auto is_tile = [](std::array<int, 4> p) { return p[3] == 255 && p[0] > 220 && p[1] > 220 && p[2] > 240; };

  // The rounded corners are clear, the middle of each edge is not.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}}) {
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  }
  EXPECT_EQ(pixel(16, 0)[3], 255);
  EXPECT_EQ(pixel(0, 16)[3], 255);
  // The ring around (15, 17) is blue at its left, its bottom and its lower
  // left, open at its upper right; the dots trail off to the upper right.
  auto on_ring = [&](double degrees, double radius) {
    // Angles turn anticlockwise while rows count downwards, hence the minus for y. At 225 degrees
    // and radius 8 the point is (9.34, 22.66), which gives pixel (9, 22), to the lower left.
    const double a = degrees * std::numbers::pi / 180;
    return pixel(static_cast<int>(std::floor(15 + radius * std::cos(a))),
                 static_cast<int>(std::floor(17 - radius * std::sin(a))));
  };
  // 0 and 135 degrees lie on either side of the gap, so the ring must still be closed there.
  for (double degrees : {180.0, 225.0, 270.0, 0.0, 135.0}) EXPECT_TRUE(is_blue(on_ring(degrees, 8))) << degrees;
  // At 45 degrees, radius 8 gives pixel (20, 11), which lies in the gap and shows the tile. Radius
  // 11 gives (22, 9), which must hit a dot.
  EXPECT_TRUE(is_tile(on_ring(45, 8)));
  EXPECT_TRUE(is_tile(pixel(15, 17)));
  EXPECT_TRUE(is_blue(on_ring(45, 11)));
}

}  // namespace
}  // namespace vantor::manifest
