/*
 * Runs the updater against test servers, from the check for an offer to the verified package.
 * Tests set the server's routes, call check() or download(), and compare the offer, the package or
 * the error text, often along with the number of requests the server saw. Service joins a server
 * and a signing key with options that trust both, and a test may change its copy of those options
 * before it builds an Updater. The download() helper records what the callbacks reported, which
 * tells a refusal before the first byte from one during or after the transfer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/transfer.h"
#include "update/updater.h"
#include "update_server.h"

namespace vantor::update {
namespace {

using testing::base64;
using testing::HandshakeServer;
using testing::bytes_of;
using testing::Reply;
using testing::TestKey;
using testing::TestPki;
using testing::TestServer;
using Framing = Reply::Framing;

// Only there to catch a transfer that does not end.
constexpr auto kHang = std::chrono::seconds(30);

// An updater of the test service, trusting the test authority.
struct Service {
  TestServer server;
  TestKey key;

  // A fresh copy at each call, so a test can change a bound or clear a field for itself. ca_file
  // is what makes the test server's certificate acceptable.
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.endpoint = server.url("/check");
    o.public_key = key.manifest_form();
    o.current_version = "0.1.19";
    o.transfer.ca_file = TestPki::get().ca;
    return o;
  }

  // Offers `version` with the package at `path`, signed for `version`.
  void offer(std::string_view version, const std::string& package, const std::string& path = "/package") {
    server.route("/check",
                 Reply{.body = fmt::format(R"({{"version":"{}","url":"{}","signature":"{}"}})",
                                           version,
                                           server.url(path),
                                           key.signature(package, fmt::format("version:{}", version)))});
  }
};

// Success becomes a text that no expected error equals, so an unexpected success shows up in the
// comparison.
std::string error_text(const auto& result) {
  return result.ok() ? std::string("(succeeded)") : result.error().message();
}

TEST(UpdateTransfer, ReadsTheServiceAnswer) {
  Service s;
  const Updater updater(s.options());
  const std::string padded = R"({"version":"1.0.0","url":"https://h/p","signature":"c2ln"})";
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the offer as "version url signature", "none", or the error
  };
  // The cap is 64 * 1024 = 65,536 bytes. Spaces after the object keep the JSON valid, so the
  // answers at and past the cap differ only in length: 65,536 bytes are read, 65,537 refused. The
  // chunked answer gives no length beforehand and has to be counted as it comes. 204 means there
  // is no update, and 202, though a success in HTTP, is an error.
  const Case cases[] = {
      {"no update", {.status = 204}, "none"},
      {"an offer, other keys ignored",
       {.body =
            R"({"notes":"x","version":"v1.2.0","url":"https://example.invalid/p.tar.gz","signature":"c2ln","pub_date":null})"},
       "v1.2.0 https://example.invalid/p.tar.gz c2ln"},
      {"an offer sent in bursts",
       {.body = R"({"version":"1.2.0","url":"https://a.invalid/p","signature":"c2ln"})",
        .framing = Framing::Chunked,
        .burst = 7},
       "1.2.0 https://a.invalid/p c2ln"},
      {"an answer of exactly the cap",
       {.body = padded + std::string(64 * 1024 - padded.size(), ' ')},
       "1.0.0 https://h/p c2ln"},
      {"an answer past the cap",
       {.body = padded + std::string(64 * 1024 - padded.size() + 1, ' ')},
       "Update check answer is larger than 65536 bytes"},
      {"an answer past the cap, not announced",
       {.body = padded + std::string(64 * 1024, ' '), .framing = Framing::Chunked, .burst = 16 * 1024},
       "Update check answer is larger than 65536 bytes"},
      {"a plain http package",
       {.body = R"({"version":"1.2.0","url":"http://a.invalid/p","signature":"c2ln"})"},
       "Update check answer is not valid: the package address is not an https URL"},
      {"a package address that is no URL",
       {.body = R"({"version":"1.2.0","url":"p.tar.gz","signature":"c2ln"})"},
       "Update check answer is not valid: the package address is not an https URL"},
      {"a missing signature",
       {.body = R"({"version":"1.2.0","url":"https://a.invalid/p"})"},
       "Update check answer is not valid: missing field `signature`"},
      {"a version that is a number",
       {.body = R"({"version":1,"url":"https://a.invalid/p","signature":"c2ln"})"},
       "Update check answer is not valid: invalid type: integer `1`, expected a string for key `version`"},
      {"a list",
       {.body = R"(["1.2.0","https://a.invalid/p","c2ln"])"},
       "Update check answer is not valid: not a JSON object"},
      {"an empty 200", {.body = ""}, "Update check answer is not valid: "},
      {"malformed JSON", {.body = R"({"version":"1.2.0",)"}, "Update check answer is not valid: "},
      {"another success", {.status = 202, .body = "{}"}, "Update check failed with status: 202"},
      {"a server error", {.status = 500, .body = "oops"}, "Update check failed with status: 500"},
      {"a redirect to an offer", {.status = 302, .location = s.server.url("/moved")}, "1.2.0 https://m.invalid/p c2ln"},
  };
  // No other case names m.invalid, so an offer with that host proves that the redirect was
  // followed.
  s.server.route("/moved", Reply{.body = R"({"version":"1.2.0","url":"https://m.invalid/p","signature":"c2ln"})"});
  for (const Case& c : cases) {
    s.server.route("/check", c.reply);
    auto offer = updater.check();
    std::string got;
    // There are two layers: the outer result says whether the check worked, the inner optional
    // whether it found an offer. A 204 is a check that worked and found none.
    if (!offer.ok()) {
      got = offer.error().message();
    } else if (!offer->has_value()) {
      got = "none";
    } else {
      got = fmt::format("{} {} {}", (*offer)->version, (*offer)->url, (*offer)->signature);
    }
    // Such a wanted text stands for the beginning only; the others must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;  // the parser's own words follow
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// What a download reported and gave.
struct Downloaded {
  // The length of each piece, not a running total; the entries run in step with `announced`.
  std::vector<std::uint64_t> chunks;
  // The whole length the server declared, or nullopt when it declared none, as with chunked
  // framing.
  std::vector<std::optional<std::uint64_t>> announced;
  int received_calls = 0;
  std::string result;  // the package, or the error
};

// The callbacks write into `d` while the download runs, so what they saw before a failure is kept
// next to the error.
Downloaded download(const Updater& updater, const Offer& offer) {
  Downloaded d;
  auto package = updater.download(
      offer,
      [&](std::uint64_t length, std::optional<std::uint64_t> announced) {
        d.chunks.push_back(length);
        d.announced.push_back(announced);
      },
      [&] { ++d.received_calls; });
  d.result = package.ok() ? bytes_of(*package) : package.error().message();
  return d;
}

TEST(UpdateTransfer, FetchesPackagesHoweverFramedUpToTheCap) {
  Service s;
  UpdaterOptions options = s.options();
  options.max_package_bytes = 4096;
  const Updater updater(options);
  const std::string at_cap(4096, 'a');
  const std::string past_cap(4097, 'b');
  struct Case {
    std::string name;
    std::string package;
    Reply reply;
    std::string want;  // the package, or the error
    // How often the chunk callback must run. `announced` is compared once for each of those calls,
    // so with 0 chunks it is not looked at.
    std::size_t chunks;
    std::optional<std::uint64_t> announced;
  };
  // The gap of 100 ms keeps bursts from arriving together, so each makes one call: 10 bytes in
  // bursts of 4 come as 4, 4 and 2. Past the cap, 4,097 bytes in bursts of 1,024 give four calls
  // with 4,096 bytes in all, and the last byte is refused without a call. Bursts of 2,048 reach
  // the same point after two calls.
  const Case cases[] = {
      {"announced", "pkg", {.body = "pkg"}, "pkg", 1, 3},
      {"zero-length", "", {.body = ""}, "", 0, std::nullopt},
      {"chunked",
       "abcdefghij",
       {.body = "abcdefghij", .framing = Framing::Chunked, .burst = 4, .gap = std::chrono::milliseconds(100)},
       "abcdefghij",
       3,
       std::nullopt},
      {"announced, in bursts",
       "abcdefghij",
       {.body = "abcdefghij", .burst = 5, .gap = std::chrono::milliseconds(100)},
       "abcdefghij",
       2,
       10},
      {"ended by the connection",
       "0123456789",
       {.body = "0123456789", .framing = Framing::Eof},
       "0123456789",
       1,
       std::nullopt},
      {"exactly the cap", at_cap, {.body = at_cap}, at_cap, 1, 4096},
      // Refused on its announcement, before the first burst could be taken.
      {"announced past the cap",
       past_cap,
       {.body = past_cap, .burst = 2048, .gap = std::chrono::milliseconds(100)},
       "Download refused: the package is larger than 4096 bytes",
       0,
       std::nullopt},
      {"chunked past the cap",
       past_cap,
       {.body = past_cap, .framing = Framing::Chunked, .burst = 1024, .gap = std::chrono::milliseconds(100)},
       "Download refused: the package is larger than 4096 bytes",
       4,
       std::nullopt},
      {"past the cap until the connection ends",
       past_cap,
       {.body = past_cap, .framing = Framing::Eof, .burst = 2048, .gap = std::chrono::milliseconds(100)},
       "Download refused: the package is larger than 4096 bytes",
       2,
       std::nullopt},
      {"not found",
       "pkg",
       {.status = 404, .body = "not here"},
       "Download request failed with status: 404",
       0,
       std::nullopt},
      {"a server error", "pkg", {.status = 503}, "Download request failed with status: 503", 0, std::nullopt},
      {"a redirect that goes nowhere",
       "pkg",
       {.status = 302},
       "Download request failed with status: 302",
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    s.server.route("/package", c.reply);
    // The signature fits the package and the version offered, so a failure comes from the transfer
    // and not from verification.
    const Offer offer{"1.0.0", s.server.url("/package"), s.key.signature(c.package, "version:1.0.0")};
    const Downloaded d = download(updater, offer);
    EXPECT_EQ(d.result, c.want) << c.name;
    EXPECT_EQ(d.chunks.size(), c.chunks) << c.name;
    std::uint64_t total = 0;
    for (std::uint64_t n : d.chunks) total += n;
    // Holds for refused packages too: the piece that would pass the cap is not reported.
    EXPECT_LE(total, 4096u) << c.name;
    for (const auto& announced : d.announced) EXPECT_EQ(announced, c.announced) << c.name;
    // Every success had its last chunk announced before it was verified.
    EXPECT_EQ(d.received_calls, d.result == c.package ? 1 : 0) << c.name;
  }
}

TEST(UpdateTransfer, FollowsAtMostFiveHttpsRedirects) {
  Service s;
  // Given nullopt, this server speaks plain http. Its request count must stay at 0 throughout.
  TestServer plain(std::nullopt);
  plain.route("/package", Reply{.body = "pkg"});
  const Updater updater(s.options());
  s.server.route("/package", Reply{.body = "pkg"});
  // /hop/N leads to /hop/N-1 ... /hop/1 to the package.
  for (int n = 1; n <= 6; ++n) {
    const std::string next = n == 1 ? "/package" : fmt::format("/hop/{}", n - 1);
    // Even hops answer 301 and odd ones 307, so one chain covers both kinds.
    s.server.route(fmt::format("/hop/{}", n),
                   Reply{.status = n % 2 == 0 ? 301u : 307u, .location = s.server.url(next)});
  }
  s.server.route("/to-plain", Reply{.status = 302, .location = plain.url("/package")});
  const auto fetch_from = [&](const std::string& path) {
    return download(updater, Offer{"1.0.0", s.server.url(path), s.key.signature("pkg", "version:1.0.0")}).result;
  };

  // /hop/5 leads through 4, 3, 2 and 1 to the package, which makes five redirects, the most
  // allowed.
  EXPECT_EQ(fetch_from("/hop/5"), "pkg");
  EXPECT_EQ(s.server.requests("/package"), 1);
  // This chain gets as far as /hop/1, hence the second request there, while the package keeps the
  // one request from the first chain.
  EXPECT_TRUE(fetch_from("/hop/6").starts_with("Download request failed: "));
  EXPECT_EQ(s.server.requests("/hop/1"), 2);  // five followed, the sixth, from here, not
  EXPECT_EQ(s.server.requests("/package"), 1);
  // The https server is asked and names a plain address, and the transfer fails without contacting
  // it.
  EXPECT_TRUE(fetch_from("/to-plain").starts_with("Download request failed: "));
  EXPECT_EQ(plain.requests("/package"), 0);
  // Nor is a plain address fetched when given directly.
  const Fetched direct =
      fetch(FetchRequest{.url = plain.url("/package"), .timeout = kHang, .max_bytes = 100, .on_chunk = {}}, {});
  EXPECT_EQ(direct.end, Fetched::End::Failed);
  EXPECT_EQ(plain.requests("/package"), 0);
}

TEST(UpdateTransfer, RefusesServersItCannotTrust) {
  const TestPki& pki = TestPki::get();
  const TestKey key;
  struct Case {
    std::string name;
    testing::CertFiles cert;
    // False leaves ca_file unset. The certificate in that case is the one accepted at the end of
    // the test, so only the missing authority can be the reason for the refusal.
    bool test_authority_trusted;
  };
  const Case cases[] = {
      {"another authority", pki.other_ca, true},
      {"another host name", pki.other_name, true},
      // The system's store alone does not hold the test authority.
      {"the system's store only", pki.server, false},
  };
  const auto options_for = [&](const HandshakeServer& server, bool test_authority_trusted) {
    UpdaterOptions o;
    o.endpoint = server.url("/check");
    o.public_key = key.manifest_form();
    o.current_version = "0.1.19";
    if (test_authority_trusted) o.transfer.ca_file = pki.ca;
    return o;
  };
  for (const Case& c : cases) {
    const HandshakeServer server(c.cert);
    const Updater updater(options_for(server, c.test_authority_trusted));
    const std::string checked = error_text(updater.check());
    EXPECT_TRUE(checked.starts_with("Update check request failed: ")) << c.name << ": " << checked;
    const Downloaded d =
        download(updater, Offer{"1.0.0", server.url("/package"), key.signature("pkg", "version:1.0.0")});
    EXPECT_TRUE(d.result.starts_with("Download request failed: ")) << c.name << ": " << d.result;
    // Nothing got past the handshake.
    EXPECT_EQ(server.requests(), 0) << c.name;
  }
  // The same endpoint with a certificate the client trusts sees the request.
  const HandshakeServer trusted(pki.server);
  // The check fails here too, but this time a request comes through. That shows the zeros above
  // come from the certificates and not from a server that never counts.
  EXPECT_FALSE(Updater(options_for(trusted, true)).check().ok());
  EXPECT_GE(trusted.requests(), 1);
}

TEST(UpdateTransfer, EndsStalledTransfersAtTheirBounds) {
  Service s;
  UpdaterOptions options = s.options();
  // Bounds the whole check, whose answer never comes.
  options.check_timeout = std::chrono::seconds(2);
  options.package_timeout = std::chrono::seconds(60);
  // Ends a transfer that has been too slow for this long. The 60 seconds for the whole package lie
  // beyond kHang, so an end within 30 seconds must come from this bound.
  options.transfer.low_speed_time = std::chrono::seconds(2);
  const Updater updater(options);
  s.server.route("/check", Reply{.never = true});
  // 20 bytes every 200 ms: far below 1,024 bytes a second.
  const std::string package(100'000, 't');
  // That is 100 bytes a second, at which the 100,000 bytes would take 1,000 seconds.
  s.server.route("/package", Reply{.body = package, .burst = 20, .gap = std::chrono::milliseconds(200)});

  const auto started = std::chrono::steady_clock::now();
  const std::string checked = error_text(updater.check());
  EXPECT_TRUE(checked.starts_with("Update check request failed: ")) << checked;
  // A check that ran out of time is not tried again.
  EXPECT_EQ(s.server.requests("/check"), 1);
  const Downloaded d =
      download(updater, Offer{"1.0.0", s.server.url("/package"), s.key.signature(package, "version:1.0.0")});
  EXPECT_TRUE(d.result.starts_with("Download request failed: ")) << d.result;
  // The callback is for a package that arrived whole, so a transfer cut off midway must not run
  // it.
  EXPECT_EQ(d.received_calls, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHang);

  // A package that never comes ends at the whole transfer's bound.
  options.package_timeout = std::chrono::seconds(2);
  // The two bounds change places. Low speed alone would now act only after 60 seconds, too late
  // for the last expectation, which allows 60 seconds from the start of the test.
  options.transfer.low_speed_time = std::chrono::seconds(60);
  s.server.route("/silent", Reply{.never = true});
  const Downloaded silent =
      download(Updater(options), Offer{"1.0.0", s.server.url("/silent"), s.key.signature("", "version:1.0.0")});
  EXPECT_TRUE(silent.result.starts_with("Download request failed: ")) << silent.result;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kHang);
}

TEST(UpdateTransfer, VerifiesThePackageBeforeGivingIt) {
  Service s;
  const Updater updater(s.options());
  s.server.route("/package", Reply{.body = "pkg"});
  const Downloaded good =
      download(updater, Offer{"1.0.0", s.server.url("/package"), s.key.signature("pkg", "version:1.0.0")});
  EXPECT_EQ(good.result, "pkg");
  // The bytes and the signature are the same and only the offered version differs: a genuine
  // signature for 1.0.0 must not pass the package off as 1.0.1.
  const Downloaded other =
      download(updater, Offer{"1.0.1", s.server.url("/package"), s.key.signature("pkg", "version:1.0.0")});
  EXPECT_EQ(other.result, "signature verification failed");
  EXPECT_EQ(other.received_calls, 1);  // verified once it had all of it
}

TEST(UpdateTransfer, IsOffWithoutAnEndpointOrAKey) {
  Service s;
  // The + turns each lambda into a plain function pointer. Two lambdas have two distinct types,
  // and the braced list needs a single one.
  for (auto edit : {+[](UpdaterOptions& o) { o.endpoint.clear(); }, +[](UpdaterOptions& o) { o.public_key.clear(); }}) {
    UpdaterOptions options = s.options();
    edit(options);
    const Updater updater(options);
    // Either field left empty turns the updater off, and check() gives the same error as
    // available().
    EXPECT_EQ(error_text(updater.available()), "updater plugin is disabled");
    EXPECT_EQ(error_text(updater.check()), "updater plugin is disabled");
  }
  UpdaterOptions options = s.options();
  // This is valid base64, but its content is no key. The updater does not count as disabled then;
  // it reports what is wrong with the key.
  options.public_key = base64("not a key");
  EXPECT_EQ(error_text(Updater(options).available()), "the update key is not a minisign public key in base64");
  // Covers the whole test: the updater without a key still had its endpoint, and sent nothing to
  // it.
  EXPECT_EQ(s.server.requests("/check"), 0);
}

}  // namespace
}  // namespace vantor::update
