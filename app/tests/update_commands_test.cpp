/*
 * Sends the four update commands through a command harness and compares exact JSON answers, error
 * texts, emitted events and server request counts. The fixture joins the parts: offer() publishes
 * a signed package and its metadata on a local test server, options() points an Updater at that
 * server and at a recording installer, and use() gives the updater to the harness, whose run()
 * then sends a command. Check, download and install ask the server afresh, so a test may change
 * the routes between runs while keeping one updater. The packages are short strings that are never
 * unpacked, because Installs stands in for the real install step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "update/updater.h"
#include "update_server.h"

namespace vantor::testing {
namespace {

using update::Updater;
using update::UpdaterOptions;
using Framing = Reply::Framing;

// update_check answers successfully even when the updater is off: the reason goes into
// restriction_reason and the current version is still filled in.
constexpr std::string_view kDisabledCheck =
    R"({"current_version":"0.1.19","available":false,"target_version":null,)"
    R"("restriction_reason":"update service is unavailable: updater plugin is disabled"})";
// Download and install fail with this error instead; it repeats the reason and adds a hint.
constexpr std::string_view kDisabledFetch =
    "update service is unavailable: updater plugin is disabled. Check updater configuration and verify the updater "
    "endpoint is reachable.";

// The packages handed to the installer, which answers as scripted.
struct Installs {
  // Held by the install function and by taken(), so the list of packages is not read while a
  // command appends to it.
  std::mutex mu;
  std::vector<std::string> packages;
  // When set, the installer fails with this message, but only after recording the package, so a
  // failed install can be told from one that was never reached.
  std::optional<std::string> failure;

  // The returned function captures this, so the Installs object has to outlive every updater built
  // with it.
  update::InstallFn fn() {
    return [this](std::span<const std::uint8_t> package) -> orlo::Result<void> {
      std::lock_guard lock(mu);
      packages.emplace_back(package.begin(), package.end());
      if (failure) return orlo::Error::message(*failure);
      return orlo::ok();
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return packages;
  }
};

// The update service, a running version of 0.1.19 and the command layer.
class UpdateCommand : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the harness and its hold on the updater go before
  // the installer and the server that the updater's options refer to.
  TestServer server;
  TestKey key;
  Installs installs;
  CommandHarness h;

  // Builds a fresh, complete set on each call, so a test can spoil one field and leave the others
  // valid.
  UpdaterOptions options(std::string current = "0.1.19") {
    UpdaterOptions o;
    o.endpoint = server.url("/check");
    o.public_key = key.manifest_form();
    o.current_version = std::move(current);
    o.transfer.ca_file = TestPki::get().ca;
    o.install = installs.fn();
    return o;
  }
  void use(UpdaterOptions o) { h.updater = std::make_shared<Updater>(std::move(o)); }

  // The service offers `version` and serves `package` as `reply` frames
  // it, signed for `signed_for` (the version itself by default).
  void offer(const std::string& version, const std::string& package, Reply reply = {},
             std::optional<std::string> signed_for = std::nullopt) {
    // Overwrites any body the caller put into `reply`; callers choose only status, framing and
    // pacing.
    reply.body = package;
    server.route("/package", reply);
    // The signature covers the package together with "version:" and a version. Offering 0.2.0 with
    // signed_for "0.2.1" therefore gives a genuine signature that belongs to another version. The
    // doubled braces are fmt's escapes for literal ones.
    server.route("/check",
                 Reply{.body = fmt::format(R"({{"version":"{}","url":"{}","signature":"{}"}})",
                                           version,
                                           server.url("/package"),
                                           key.signature(package, "version:" + signed_for.value_or(version)))});
  }
};

// Having no updater, having no endpoint and having no public key must be indistinguishable to the
// caller.
TEST_F(UpdateCommand, AnswersAnUpdaterThatIsOffAsUnavailable) {
  UpdaterOptions no_host = options();
  no_host.endpoint.clear();
  UpdaterOptions no_key = options();
  no_key.public_key.clear();
  // A newer version is on offer, so the zero requests counted at the end mean that the service was
  // not asked, not that it had nothing to give.
  offer("0.2.0", "pkg");
  for (auto& updater :
       {std::shared_ptr<Updater>(), std::make_shared<Updater>(no_host), std::make_shared<Updater>(no_key)}) {
    CommandHarness harness;
    harness.updater = updater;
    EXPECT_EQ(value_of(harness.run("update_check", R"({"request":{}})")), kDisabledCheck);
    EXPECT_EQ(error_of(harness.run("update_download", R"({"request":{}})")), kDisabledFetch);
    EXPECT_EQ(error_of(harness.run("update_install", R"({"request":{}})")), kDisabledFetch);
    EXPECT_TRUE(harness.events().empty());
  }
  EXPECT_EQ(server.requests("/check"), 0);
  EXPECT_TRUE(installs.taken().empty());
}

// A newer version is reported exactly as offered, "v" included. An equal or older one and a 204
// give no reason, while a version that cannot be parsed, on either side, becomes the
// restriction_reason of a successful answer.
TEST_F(UpdateCommand, ChecksTheOfferAgainstTheRunningVersion) {
  struct Case {
    std::string current;
    std::optional<std::string> offered;  // none: 204
    std::string want;                    // after "current_version":...,
  };
  // 0.1.20-rc.1 beats 0.1.19 through its patch number, while 1.2.0-beta.1 ranks below 1.2.0. Build
  // metadata counts here: 0.1.19+build.2 is newer than plain 0.1.19, although Semantic Versioning
  // ignores it for precedence. A lower-case "v" prefix is accepted, an upper-case one is not.
  const Case cases[] = {
      {"0.1.19", "v0.2.0", R"("available":true,"target_version":"v0.2.0","restriction_reason":null)"},
      {"0.1.19", "0.1.20-rc.1", R"("available":true,"target_version":"0.1.20-rc.1","restriction_reason":null)"},
      {"0.1.19", "0.1.19+build.2", R"("available":true,"target_version":"0.1.19+build.2","restriction_reason":null)"},
      {"0.1.19", "0.1.19", R"("available":false,"target_version":null,"restriction_reason":null)"},
      {"0.1.19", "0.1.18", R"("available":false,"target_version":null,"restriction_reason":null)"},
      {"1.2.0", "1.2.0-beta.1", R"("available":false,"target_version":null,"restriction_reason":null)"},
      {"0.1.19", std::nullopt, R"("available":false,"target_version":null,"restriction_reason":null)"},
      {"0.1.19",
       "V0.2.0",
       R"("available":false,"target_version":null,"restriction_reason":"failed to validate update metadata: )"
       R"(invalid update version V0.2.0: invalid version \"V0.2.0\": expected major.minor.patch of decimal numbers")"},
      {"0.1",
       "0.2.0",
       R"("available":false,"target_version":null,"restriction_reason":"failed to parse current version: )"
       R"(invalid update version 0.1: invalid version \"0.1\": expected major.minor.patch of decimal numbers")"},
  };
  // The nine rows cause eight requests to /check, since the row running version 0.1 fails before
  // the service is asked.
  for (const Case& c : cases) {
    CommandHarness harness;
    harness.updater = std::make_shared<Updater>(options(c.current));
    if (c.offered) {
      offer(*c.offered, "pkg");
    } else {
      server.route("/check", Reply{.status = 204});
    }
    EXPECT_EQ(value_of(harness.run("update_check", R"({"request":{}})")),
              fmt::format(R"({{"current_version":"{}",{}}})", c.current, c.want))
        << c.current << " " << c.offered.value_or("(none)");
  }
  // The running version is read before the service is asked.
  EXPECT_EQ(server.requests("/check"), static_cast<int>(std::size(cases)) - 1);
  // Comparing versions needs only the metadata, so a check must not fetch the package.
  EXPECT_EQ(server.requests("/package"), 0);

  // A failing service is still an answer to update_check, with the updater's message behind a
  // prefix; download and install turn the same failure into an error.
  server.route("/check", Reply{.status = 500});
  use(options());
  EXPECT_EQ(value_of(h.run("update_check", R"({"request":{}})")),
            R"({"current_version":"0.1.19","available":false,"target_version":null,)"
            R"("restriction_reason":"update checker unavailable: Update check failed with status: 500"})");
}

// Having nothing newer is a successful answer with false and null, not an error, and it is decided
// before the package is requested.
TEST_F(UpdateCommand, FetchesOnlyAVersionNewerThanTheRunningOne) {
  use(options());
  // v0.1.19 equals the running version despite its prefix, 0.1.19-rc.2 precedes its release, and
  // 0.0.1+later loses on its numbers before its build metadata could matter.
  for (const std::string offered : {"0.1.19", "0.1.18", "v0.1.19", "0.1.19-rc.2", "0.0.1+later"}) {
    offer(offered, "pkg");
    EXPECT_EQ(value_of(h.run("update_download", R"({"request":{}})")), R"({"downloaded":false,"target_version":null})")
        << offered;
    EXPECT_EQ(value_of(h.run("update_install", R"({"request":{}})")), R"({"installed":false,"target_version":null})")
        << offered;
  }
  server.route("/check", Reply{.status = 204});
  EXPECT_EQ(value_of(h.run("update_download", R"({"request":{}})")), R"({"downloaded":false,"target_version":null})");
  EXPECT_EQ(value_of(h.run("update_install", R"({"request":{}})")), R"({"installed":false,"target_version":null})");
  EXPECT_EQ(server.requests("/package"), 0);
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(installs.taken().empty());

  // The same updater now does fetch, which shows that the zero counts above came from the versions
  // offered and not from a broken setup.
  offer("v0.2.0", "new package");
  EXPECT_EQ(value_of(h.run("update_download", R"({"request":{}})")),
            R"({"downloaded":true,"target_version":"v0.2.0"})");
  EXPECT_EQ(server.requests("/package"), 1);
  EXPECT_TRUE(h.events().empty());        // download sends no events
  EXPECT_TRUE(installs.taken().empty());  // and installs nothing
}

// Download and install pass the updater's message on without the prefixes that update_check puts
// before it.
TEST_F(UpdateCommand, AnswersTheUpdatersFailuresUnchanged) {
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string want;
  };
  const Case cases[] = {
      {"a failed check", [&] { server.route("/check", Reply{.status = 500}); }, "Update check failed with status: 500"},
      {"an unreadable offer",
       [&] { offer("V0.2.0", "pkg"); },
       "invalid update version V0.2.0: invalid version \"V0.2.0\": expected major.minor.patch of decimal numbers"},
      {"a missing package",
       [&] { offer("0.2.0", "pkg", Reply{.status = 404}); },
       "Download request failed with status: 404"},
      {"a package signed for another version",
       [&] { offer("0.2.0", "pkg", {}, "0.2.1"); },
       "signature verification failed"},
  };
  use(options());
  for (const Case& c : cases) {
    c.serve();
    EXPECT_EQ(error_of(h.run("update_download", R"({"request":{}})")), c.want) << c.name;
    EXPECT_EQ(error_of(h.run("update_install", R"({"request":{}})")), c.want) << c.name;
  }
  // Even the wrongly signed package, which was downloaded in full, must not reach the installer.
  EXPECT_TRUE(installs.taken().empty());

  offer("0.2.0", "pkg");
  // With the offer valid again the installer is reached, so its own message is the answer and the
  // package appears in the record.
  installs.failure = "failed to install update: not an installed copy";
  EXPECT_EQ(error_of(h.run("update_install", R"({"request":{}})")), "failed to install update: not an installed copy");
  EXPECT_EQ(installs.taken(), std::vector<std::string>{"pkg"});
}

// Progress is reported per received piece, install-started follows the last piece, and the answer
// comes after the events.
TEST_F(UpdateCommand, ReportsEachChunkThenTheInstallThenAnswers) {
  struct Case {
    std::string name;
    std::string package;
    Reply reply;
    std::vector<std::string> events;
  };
  // The 150 ms gaps let each burst arrive as a read of its own: ten bytes in bursts of four give
  // 4, 8 and 10. Chunked framing announces no length, so total and percent are null; with nine
  // bytes announced, three of them are 33.3 percent. An empty package has no progress event at
  // all.
  const Case cases[] = {
      {"chunked",
       "aaaabbbbcc",
       {.framing = Framing::Chunked, .burst = 4, .gap = std::chrono::milliseconds(150)},
       {R"(emit update:download-progress {"target_version":"v0.2.0","downloaded_bytes":4,"total_bytes":null,"progress_percent":null})",
        R"(emit update:download-progress {"target_version":"v0.2.0","downloaded_bytes":8,"total_bytes":null,"progress_percent":null})",
        R"(emit update:download-progress {"target_version":"v0.2.0","downloaded_bytes":10,"total_bytes":null,"progress_percent":null})",
        R"(emit update:install-started {"target_version":"v0.2.0"})"}},
      {"announced",
       "aaabbbccc",
       {.burst = 3, .gap = std::chrono::milliseconds(150)},
       {R"(emit update:download-progress {"target_version":"v0.2.0","downloaded_bytes":3,"total_bytes":9,"progress_percent":33.333333333333336})",
        R"(emit update:download-progress {"target_version":"v0.2.0","downloaded_bytes":6,"total_bytes":9,"progress_percent":66.66666666666667})",
        R"(emit update:download-progress {"target_version":"v0.2.0","downloaded_bytes":9,"total_bytes":9,"progress_percent":100.0})",
        R"(emit update:install-started {"target_version":"v0.2.0"})"}},
      {"zero-length", "", {}, {R"(emit update:install-started {"target_version":"v0.2.0"})"}},
  };
  use(options());
  for (const Case& c : cases) {
    h.fake.clear_log();
    offer("v0.2.0", c.package, c.reply);
    EXPECT_EQ(value_of(h.run("update_install", R"({"request":{}})")), R"({"installed":true,"target_version":"v0.2.0"})")
        << c.name;
    EXPECT_EQ(h.events(), c.events) << c.name;
    // Packages pile up across the rows, so only the last one belongs to this row.
    EXPECT_EQ(installs.taken().back(), c.package) << c.name;
  }
}

// install-started is sent between the end of the download and the signature check, so a listener
// can see it for an install that then fails.
TEST_F(UpdateCommand, TellsOfTheInstallBeforeABadSignatureFailsIt) {
  use(options());
  offer("0.2.0", "pkg", {}, "0.3.0");
  // Held at the event: the answer waits for the verification behind it.
  h.fake.hold_at("update:install-started");
  // Started without waiting, because the answer cannot come until this thread releases the held
  // event.
  auto pending = h.start("update_install", R"({"request":{}})");
  ASSERT_TRUE(h.fake.wait_held(std::chrono::seconds(30)));
  EXPECT_FALSE(pending->answered());
  h.fake.release_held();
  EXPECT_EQ(error_of(pending->wait()), "signature verification failed");
  EXPECT_EQ(
      h.events(),
      (std::vector<std::string>{
          R"(emit update:download-progress {"target_version":"0.2.0","downloaded_bytes":3,"total_bytes":3,"progress_percent":100.0})",
          R"(emit update:install-started {"target_version":"0.2.0"})"}));
  EXPECT_TRUE(installs.taken().empty());
}

TEST_F(UpdateCommand, RestartsOnlyOnceTheNullAnswerIsOut) {
  EXPECT_EQ(value_of(h.run("update_restart", R"({"request":{}})")), "null");
  // The restart follows the answer, so run() can return before it is logged; the loop polls for
  // it, bounded by kCommandHang.
  const auto deadline = std::chrono::steady_clock::now() + kCommandHang;
  while (h.fake.log_of("restart").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(h.fake.log_of("restart").size(), 1u);
}

TEST_F(UpdateCommand, TakesAnyObjectOrAnEmptyListAsItsRequest) {
  use(options());
  // With a 204, check, download and install all succeed without a package, so only the shape of
  // the request decides the outcome.
  server.route("/check", Reply{.status = 204});
  for (std::string_view command : {"update_check", "update_download", "update_install", "update_restart"}) {
    for (std::string_view args : {R"({"request":{"any":1}})", R"({"request":[]})"}) {
      EXPECT_TRUE(h.run(command, args).ok()) << command << " " << args;
    }
    EXPECT_EQ(
        error_of(h.run(command, "{}")),
        fmt::format("invalid args `request` for command `{0}`: command {0} missing required key request", command));
    // The error for a wrong type names the command's own request record, so each command needs its
    // own expected text.
    const std::string record = command == "update_check"      ? "UpdateCheckCommandRequest"
                               : command == "update_download" ? "UpdateDownloadCommandRequest"
                               : command == "update_install"  ? "UpdateInstallCommandRequest"
                                                              : "UpdateRestartCommandRequest";
    EXPECT_EQ(error_of(h.run(command, R"({"request":5})")),
              fmt::format("invalid args `request` for command `{}`: invalid type: integer `5`, expected struct {}",
                          command,
                          record));
  }
  // Only update_restart's answers restarted, once each.
  const auto deadline = std::chrono::steady_clock::now() + kCommandHang;
  // The two accepted requests, an object and an empty list, restart once each; the missing key and
  // the number 5 are refused without a restart, hence a total of two.
  while (h.fake.log_of("restart").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(h.fake.log_of("restart").size(), 2u);
}

}  // namespace
}  // namespace vantor::testing
