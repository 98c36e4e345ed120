/*
 * Carries an update through check, download and install. check turns the service's JSON answer
 * into an Offer, download fetches the offered package and verifies it against key_, and install
 * passes the bytes to the function held in the options. No step stores its result, so the caller
 * carries the offer and then the package to the next one. available() guards check and download,
 * while install depends only on whether an install function is set.
 */
#include "update/updater.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <utility>

#include "serial/json.h"
#include "update/install.h"

namespace vantor::update {
namespace {

// The service's answer when it offers an update; other keys are ignored.
struct CheckAnswer {
  std::string version;
  std::string url;
  std::string signature;
};

}  // namespace
}  // namespace vantor::update

namespace orlo::serial {
// Ties JSON keys to CheckAnswer's members for decode_document in read_answer. A specialization
// belongs in the template's own namespace and before its first use, which is why vantor::update is
// closed and reopened around it.
template <>
struct Describe<vantor::update::CheckAnswer> {
  using R = vantor::update::CheckAnswer;
  static constexpr std::string_view name = "UpdateAnswer";
  static constexpr auto fields = std::tuple{
      field("version", &R::version),
      field("url", &R::url),
      field("signature", &R::signature),
  };
};
}  // namespace orlo::serial

namespace vantor::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Whether `text` is an absolute https URL with a host.
bool is_https_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // c_str() ends at the first NUL, so curl would judge only the part before it; such text is
  // refused outright. Flags of 0 allow no guessed scheme, so a bare host and path fails too.
  if (!url || text.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  // The strings are read only after both calls succeed. curl_free accepts null, so the frees below
  // suit each outcome.
  const bool ok = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  std::string_view(scheme) == "https" && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

// Goes from JSON syntax to object, fields and URL, stopping at the first fault. Testing the URL
// here means an Offer from check() carries an https address.
orlo::Result<Offer> read_answer(const std::vector<std::uint8_t>& body) {
  const auto invalid = [](std::string_view why) {
    return orlo::Error::message(fmt::format("Update check answer is not valid: {}", why));
  };
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto tree = orlo::serial::parse_json(text);
  if (!tree) return invalid(tree.error().message());
  if (tree->kind != orlo::serial::Kind::Object) return invalid("not a JSON object");
  auto answer = orlo::serial::decode_document<CheckAnswer>(*tree, orlo::serial::Format::Json);
  if (!answer) return invalid(answer.error().message());
  if (!is_https_url(answer->url)) return invalid("the package address is not an https URL");
  return Offer{std::move(answer->version), std::move(answer->url), std::move(answer->signature)};
}

}  // namespace

// key_ is parsed from options_, not from the moved-from parameter, so options_ must stay declared
// before key_. A malformed key does not throw; its error is kept for available() to return.
Updater::Updater(UpdaterOptions options) : options_(std::move(options)), key_(parse_public_key(options_.public_key)) {}

std::shared_ptr<Updater> Updater::for_program(const manifest::AppManifest& manifest,
                                              const std::string& real_executable) {
  UpdaterOptions options;
  const manifest::UpdaterSettings& settings = manifest.plugins().updater;
  // Only the first endpoint is used; with none, the address stays empty and available() reports
  // the updater as disabled.
  if (!settings.endpoints.empty()) options.endpoint = settings.endpoints.front();
  options.public_key = settings.pubkey;
  options.current_version = manifest.identity().version.text;
  return installing_above(std::move(options), real_executable);
}

std::shared_ptr<Updater> Updater::installing_above(UpdaterOptions options, const std::string& real_executable) {
  auto tree = installed_tree(real_executable);
  if (tree) {
    remove_install_leftovers(*tree);
    // The tree is captured by value because the function outlives this call. Either branch
    // replaces an install function already in `options`.
    options.install = [tree = *tree](std::span<const std::uint8_t> package) { return install_package(tree, package); };
  } else {
    // Keeps the reason for later: checking and downloading still work, and each install returns
    // this error.
    options.install = [error = tree.error()](std::span<const std::uint8_t>) -> orlo::Result<void> { return error; };
  }
  return std::make_shared<Updater>(std::move(options));
}

orlo::Result<void> Updater::available() const {
  // Tested before key_, since an empty key also fails to parse and would give the wrong message.
  if (options_.endpoint.empty() || options_.public_key.empty()) {
    return orlo::Error::message("updater plugin is disabled");
  }
  if (!key_) return key_.error();
  return orlo::ok();
}

orlo::Result<std::optional<Offer>> Updater::check() const {
  ORLO_CHECK(available());
  Fetched answer = fetch(
      FetchRequest{.url = options_.endpoint, .timeout = options_.check_timeout, .max_bytes = options_.max_answer_bytes},
      options_.transfer);
  switch (answer.end) {
    case Fetched::End::Failed:
      return orlo::Error::message(fmt::format("Update check request failed: {}", answer.failure));
    case Fetched::End::TooLarge:
      return orlo::Error::message(
          fmt::format("Update check answer is larger than {} bytes", options_.max_answer_bytes));
    case Fetched::End::Status:
    case Fetched::End::Complete:
      break;
  }
  // 204 is a 2xx, so fetch calls it Complete; it must leave here, as read_answer would reject its
  // empty body. Other 2xx codes, such as 206, fail in the next test although fetch completed them.
  if (answer.end == Fetched::End::Complete && answer.status == 204) return std::optional<Offer>();
  if (answer.end != Fetched::End::Complete || answer.status != 200) {
    return orlo::Error::message(fmt::format("Update check failed with status: {}", answer.status));
  }
  ORLO_TRY(Offer offer, read_answer(answer.body));
  return std::optional<Offer>(std::move(offer));
}

orlo::Result<std::vector<std::uint8_t>> Updater::download(const Offer& offer, const ChunkLengthFn& on_chunk,
                                                          const std::function<void()>& on_received) const {
  ORLO_CHECK(available());
  FetchRequest request{.url = offer.url, .timeout = options_.package_timeout, .max_bytes = options_.max_package_bytes};
  if (on_chunk) {
    // Capturing by reference is enough because fetch returns only after the last chunk. Only the
    // length is passed on, so the callback never sees bytes that are not yet verified.
    request.on_chunk = [&on_chunk](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> announced) {
      on_chunk(chunk.size(), announced);
    };
  }
  Fetched package = fetch(request, options_.transfer);
  switch (package.end) {
    case Fetched::End::Failed:
      return orlo::Error::message(fmt::format("Download request failed: {}", package.failure));
    case Fetched::End::TooLarge:
      return orlo::Error::message(
          fmt::format("Download refused: the package is larger than {} bytes", options_.max_package_bytes));
    case Fetched::End::Status:
      return orlo::Error::message(fmt::format("Download request failed with status: {}", package.status));
    case Fetched::End::Complete:
      break;
  }
  // Reports arrival only: the signature is checked afterwards and can still fail.
  if (on_received) on_received();
  // available() has established that key_ holds a key. The offer's version is checked along with
  // the signature, so a correctly signed 1.9.0 package offered as 2.0.0 is refused.
  ORLO_CHECK(verify_package(*key_, package.body, offer.signature, offer.version));
  return std::move(package.body);
}

// Does not verify again, so the bytes must be those download() returned.
orlo::Result<void> Updater::install(std::span<const std::uint8_t> package) const {
  if (!options_.install) return orlo::Error::message("failed to install update: not an installed copy");
  // Held for the whole install, so a second caller waits its turn. The lock belongs to this
  // Updater, and separate Updaters do not exclude each other.
  std::lock_guard lock(install_mu_);
  return options_.install(package);
}

}  // namespace vantor::update
