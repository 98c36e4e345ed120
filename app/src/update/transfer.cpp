/*
 * Runs one blocking GET through libcurl and sorts its outcome into a Fetched. fetch keeps a
 * Transfer on its stack and gives its address to on_header and on_body, which run inside
 * curl_easy_perform. A callback stops the transfer by returning 0 and leaves its reason in the
 * Transfer. fetch reads those reasons before the curl code, which would show just a generic write
 * error.
 */
#include "update/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace vantor::update {
namespace {

// Lets unique_ptr free the handle on each way out of fetch, the rethrow included.
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The result is remembered: if the first start fails, later fetches in this process fail too.
bool global_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool is_success(long status) { return status >= 200 && status < 300; }

// What the callbacks share with fetch while libcurl runs.
struct Transfer {
  CURL* curl = nullptr;
  // A reference suffices, since fetch holds the request until the transfer is over.
  const FetchRequest& request;
  Fetched out;
  bool refused_status = false;
  bool too_large = false;
  std::exception_ptr thrown;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // libcurl gives -1 for an unknown length; that becomes nullopt, so an announced 0 stays
  // distinct.
  std::optional<std::uint64_t> announced() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
  }
};

// At the end of each answer's headers: a success announcing more than the
// cap is refused before its body comes.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Headers come line by line and a blank line closes each block. A redirect's block ends here
  // too, but its 3xx status skips the size check.
  if (line != "\r\n" && line != "\n") return size * count;
  if (is_success(t.status())) {
    const auto announced = t.announced();
    if (announced && *announced > t.request.max_bytes) {
      t.too_large = true;
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!is_success(t.status())) {
    t.refused_status = true;
    return 0;
  }
  // Counts what really arrives, as a length may be missing. The held size never exceeds the cap,
  // so the subtraction cannot wrap: with a cap of 100 and 90 held, 10 more bytes pass and 11 are
  // refused.
  if (n > t.request.max_bytes - t.out.body.size()) {
    t.too_large = true;
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t.out.body.empty()) {
    if (const auto announced = t.announced()) t.out.body.reserve(std::min(*announced, t.request.max_bytes));
  }
  t.out.body.insert(t.out.body.end(), bytes, bytes + n);
  if (t.request.on_chunk) {
    // An exception must not unwind through libcurl's C frames, so it is parked here and rethrown
    // by fetch.
    try {
      t.request.on_chunk(std::span<const std::uint8_t>(bytes, n), t.announced());
    } catch (...) {
      t.thrown = std::current_exception();
      return 0;
    }
  }
  return n;
}

long seconds(std::chrono::seconds s) { return static_cast<long>(s.count()); }

Fetched failed(std::string why) {
  Fetched out;
  out.failure = std::move(why);
  return out;
}

}  // namespace

Fetched fetch(const FetchRequest& request, const TransferOptions& options) {
  if (!global_ready()) return failed("the network library could not start");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed("the network library could not start");
  CURL* curl = easy.get();
  Transfer t{.curl = curl, .request = request, .out = {}, .refused_status = false, .too_large = false, .thrown = {}};
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    // Clears the default certificate directory, which could otherwise add authorities beside the
    // given file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds(options.connect_timeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds(request.timeout));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds(options.low_speed_time));
  // Keeps libcurl from using signals for timeouts; they are process-wide and unfit for calls from
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Vantor updater");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  // Comes first, because the aborted transfer would otherwise be reported as Failed.
  if (t.thrown) std::rethrow_exception(t.thrown);
  Fetched& out = t.out;
  out.status = t.status();
  out.announced = t.announced();
  // A partial body is dropped, so bytes are returned only with a transfer that ran to its end.
  if (t.too_large || t.refused_status || rc != CURLE_OK) out.body.clear();
  if (t.too_large) {
    out.end = Fetched::End::TooLarge;
  } else if (t.refused_status) {
    out.end = Fetched::End::Status;
  } else if (rc != CURLE_OK) {
    out.end = Fetched::End::Failed;
    out.failure = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
  } else {
    // on_body never runs for an empty body, so a 404 without content arrives here with no flag set
    // and still needs its status tested.
    out.end = is_success(out.status) ? Fetched::End::Complete : Fetched::End::Status;
  }
  // `out` refers to a member of `t`, so without the move the whole body would be copied.
  return std::move(out);
}

}  // namespace vantor::update
