#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "update/signature.h"
#include "update/transfer.h"
#include "util/result.h"

// The application's self-updater: asks the update service whether a package
// is offered, fetches it, verifies its signature against the build's key and
// hands it to the installer. Holds no state between calls; every member may
// be called from any thread, and each blocks it for the network.
namespace vantor::update {

// What the update service offers.
struct Offer {
  std::string version;    // as offered, unchanged
  std::string url;        // of the package; always https
  std::string signature;  // base64 of the package's minisign signature file
};

// Installs a verified package; errors are the answer's text.
using InstallFn = std::function<orlo::Result<void>(std::span<const std::uint8_t> package)>;

struct UpdaterOptions {
  // The service's check address; empty: the updater is off.
  std::string endpoint;
  // The manifest's form of the packages' public key; empty: the updater is off.
  std::string public_key;
  // The running version, as the manifest writes it.
  std::string current_version;
  TransferOptions transfer;
  std::chrono::seconds check_timeout{60};
  std::chrono::seconds package_timeout{30 * 60};
  std::uint64_t max_answer_bytes = 64 * 1024;
  std::uint64_t max_package_bytes = 256 * 1024 * 1024;
  // Empty: nothing can be installed.
  InstallFn install;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // This program's updater, made at start-up once the single-instance guard
  // is held: the manifest's endpoint, key and version, installing into the
  // application's tree above `real_executable`, whose leftovers of a crashed
  // install it removes now. Off when the build names no update host.
  static std::shared_ptr<Updater> for_program(const manifest::AppManifest& manifest,
                                              const std::string& real_executable);
  // An updater of `options` that installs into the application's tree above
  // `real_executable` (its crash leftovers removed now), or, when that is no
  // installed copy, fails each install with why.
  static std::shared_ptr<Updater> installing_above(UpdaterOptions options, const std::string& real_executable);

  const std::string& current_version() const { return options_.current_version; }

  // Null when it can serve; why not otherwise ("updater plugin is disabled").
  orlo::Result<void> available() const;

  // Asks the service. None: no update (204). An answer other than 200 or
  // 204, a body over the cap, or one that is not {"version", "url" (https),
  // "signature"} fails with a message.
  orlo::Result<std::optional<Offer>> check() const;

  // Called once per received chunk of the package: its length and the size
  // the server announced, if any.
  using ChunkLengthFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> announced)>;

  // Fetches the offered package (on_chunk per chunk, on_received once the
  // last has arrived), then verifies its signature and the version its
  // trusted comment names; the package's bytes. A package over the cap,
  // announced or received, is stopped and nothing is kept; a non-2xx answer
  // fails with "Download request failed with status: {}"; a bad signature
  // with "signature verification failed".
  orlo::Result<std::vector<std::uint8_t>> download(const Offer& offer, const ChunkLengthFn& on_chunk,
                                                   const std::function<void()>& on_received) const;

  // Installs a package download() gave; one install at a time.
  orlo::Result<void> install(std::span<const std::uint8_t> package) const;

 private:
  UpdaterOptions options_;
  orlo::Result<PublicKey> key_;
  mutable std::mutex install_mu_;
};

}  // namespace vantor::update
