/*
 * Pins down which payload each event accepts and what reaches the shell when one is sent. The
 * pairing of event and payload is checked while compiling, so a wrong pair breaks the build and
 * not a test run. The tests then send through a fake shell that logs its calls and can be told to
 * fail.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command/events.h"
#include "shell/fake.h"

namespace vantor::command::events {
namespace {

// Whether `send` takes `P` as the payload of `E`.
template <class E, class P>
concept Sendable = requires(shell::Shell& shell, const E& event, const P& payload) {
  // Only asks whether this call would compile; nothing is sent.
  send(shell, event, payload);
};

// An event carries the one record the page reads for it, and one with no
// payload takes none.
static_assert(Sendable<decltype(kScanError), ScanErrorPayload>);
static_assert(Sendable<decltype(kDevelopmentCacheScanError), ScanErrorPayload>);
static_assert(!Sendable<decltype(kScanError), ScanFindingPayload>);
static_assert(!Sendable<decltype(kCleanupProgress), ScanProgressPayload>);
static_assert(!Sendable<decltype(kScanCancelled), ScanErrorPayload>);

TEST(Events, EveryEventHasANameOfItsOwn) {
  const std::vector<std::string_view> names = {
      kScanProgress.name,
      kScanFinding.name,
      kScanComplete.name,
      kScanError.name,
      kScanCancelled.name,
      kDevelopmentCacheScanProgress.name,
      kDevelopmentCacheScanComplete.name,
      kDevelopmentCacheScanError.name,
      kCleanupProgress.name,
      kUpdateDownloadProgress.name,
      kUpdateInstallStarted.name,
      kHistoryUpdated.name,
  };
  // The set drops repeated names, so a smaller size means two events share one.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
}

TEST(Events, APayloadGoesAsCompactJsonAndTheShellsFailureIsTheAnswer) {
  shell::FakeShell fake;
  ASSERT_TRUE(send(fake, kScanError, ScanErrorPayload{"disk gone"}).ok());
  ASSERT_TRUE(send(fake, kScanCancelled).ok());
  // An event without a payload still goes out with a JSON null.
  EXPECT_EQ(fake.log_of("emit"),
            (std::vector<std::string>{R"(emit scan:error {"message":"disk gone"})", "emit scan:cancelled null"}));

  // The failure set on the fake must come back from send with its message unchanged.
  fake.fail("emit", "no page is attached");
  const auto refused = send(fake, kScanFinding, ScanFindingPayload{3});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "no page is attached");
}

}  // namespace
}  // namespace vantor::command::events
