#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "command/reclaim_records.h"
#include "command/scan_records.h"
#include "command/update_records.h"
#include "scan/dev_cache/types.h"
#include "serial/json.h"
#include "shell/shell.h"
#include "types/command.h"
#include "types/scan.h"
#include "util/result.h"

// Every event the application sends to the page: its name and the record its
// payload is written from, so a payload of the wrong kind does not compile.
namespace vantor::command::events {

template <class Payload>
struct Event {
  std::string_view name;
};

// An event whose payload is null.
struct NoPayload {};

// The rule scan.
inline constexpr Event<ScanProgressPayload> kScanProgress{"scan:progress"};
inline constexpr Event<ScanFindingPayload> kScanFinding{"scan:finding"};
inline constexpr Event<orlo::types::scan::ScanReport> kScanComplete{"scan:complete"};
inline constexpr Event<ScanErrorPayload> kScanError{"scan:error"};
inline constexpr Event<NoPayload> kScanCancelled{"scan:cancelled"};

// The development-cache scan.
inline constexpr Event<DevelopmentCacheScanProgressPayload> kDevelopmentCacheScanProgress{
    "development-cache-scan:progress"};
inline constexpr Event<orlo::scan::dev_cache::DevelopmentCacheScanReport> kDevelopmentCacheScanComplete{
    "development-cache-scan:complete"};
inline constexpr Event<ScanErrorPayload> kDevelopmentCacheScanError{"development-cache-scan:error"};

// The cleanup, from its progress object and its final status.
inline constexpr Event<CleanupProgressEvent> kCleanupProgress{"cleanup:progress"};

// The update's download and install.
inline constexpr Event<UpdateDownloadProgressEventPayload> kUpdateDownloadProgress{"update:download-progress"};
inline constexpr Event<UpdateInstallStartedEventPayload> kUpdateInstallStarted{"update:install-started"};

// The whole scan history, newest first, after every successful append.
inline constexpr Event<orlo::types::command::ScheduledScanHistoryListCommandResponse> kHistoryUpdated{
    "scheduled-scan:history-updated"};

// Sends `payload` as compact JSON to every page: the writer's failure or the
// shell's.
template <class T>
orlo::Result<void> send(shell::Shell& shell, const Event<T>& event, const std::type_identity_t<T>& payload) {
  ORLO_TRY(std::string text, orlo::serial::to_json(payload));
  return shell.emit(event.name, std::move(text));
}

inline orlo::Result<void> send(shell::Shell& shell, const Event<NoPayload>& event) {
  return shell.emit(event.name, "null");
}

}  // namespace vantor::command::events
