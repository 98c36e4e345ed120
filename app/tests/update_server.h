#pragma once

// What the updater's suites share: certificates of test authorities made
// with openssl at test time, a local HTTPS (or plain HTTP) server on
// 127.0.0.1 answering as each test scripts it and counting requests, and
// update keys made with libsodium that sign packages as minisign does.

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "support.h"

namespace vantor::testing {

// A GError's message, freeing it.
inline std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text.empty() ? "unknown failure" : text;
}

// The program `name` on PATH, or empty.
inline std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = fmt::format("{}/{}", rest.substr(0, colon), name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// The words of a command line that quotes nothing.
inline std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.emplace_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Runs a tool to its end; throws with its error output when it fails.
inline void run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  Child child(program, args, {}, cwd);
  child.close_stdin();
  const Finished done = child.wait(std::chrono::seconds(60));
  if (done.code != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}", program, done.code, done.err));
}

// A certificate and its key, as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

// Two test authorities and the server certificates they sign, made once per
// test process in a folder of their own.
class TestPki {
 public:
  static const TestPki& get() {
    static const TestPki pki;
    return pki;
  }

  std::string ca;        // the authority the updater under test trusts
  CertFiles server;      // from `ca`, for IP 127.0.0.1
  CertFiles other_ca;    // from another authority, for IP 127.0.0.1
  CertFiles other_name;  // from `ca`, for the name other.invalid only

 private:
  TestPki() {
    const std::string openssl = find_program("openssl");
    if (openssl.empty()) throw std::runtime_error("openssl is not installed");
    const std::string d = dir_.path();
    orlo::testing::write_file(d + "/ca.cnf",
                              "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ext\n"
                              "[dn]\nCN = Vantor test authority\n"
                              "[ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier = hash\n");
    orlo::testing::write_file(d + "/leaf.cnf",
                              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = vantor test server\n");
    // A fresh P-256 key in <name>.key, with a self-signed certificate
    // ("-x509") or a signing request ("-new") in `out`.
    const auto new_key =
        [&](std::string_view mode, std::string_view config, std::string_view name, std::string_view out) {
          run_tool(openssl,
                   words(fmt::format("req {} -config {} -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                     "-keyout {}.key -out {}",
                                     mode,
                                     config,
                                     name,
                                     out)),
                   d);
        };
    const auto authority = [&](const std::string& name) { new_key("-x509 -days 2", "ca.cnf", name, name + ".pem"); };
    int serial = 1;
    const auto leaf = [&](const std::string& name, const std::string& ca_name, const std::string& alt) {
      orlo::testing::write_file(d + "/" + name + ".ext",
                                "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                                "extendedKeyUsage = serverAuth\nsubjectAltName = " +
                                    alt + "\n");
      new_key("-new", "leaf.cnf", name, name + ".csr");
      run_tool(openssl,
               words(fmt::format("x509 -req -in {0}.csr -CA {1}.pem -CAkey {1}.key -set_serial {2} -days 2 "
                                 "-extfile {0}.ext -out {0}.pem",
                                 name,
                                 ca_name,
                                 serial++)),
               d);
      return CertFiles{d + "/" + name + ".pem", d + "/" + name + ".key"};
    };
    authority("ca");
    authority("ca2");
    ca = d + "/ca.pem";
    server = leaf("server", "ca", "IP:127.0.0.1");
    other_ca = leaf("other-ca", "ca2", "IP:127.0.0.1");
    other_name = leaf("other-name", "ca", "DNS:other.invalid");
  }

  orlo::testing::TempDir dir_;
};

// How the server answers one path.
struct Reply {
  unsigned status = 200;
  std::string body{};
  // How the body's end is told: its length announced, chunked, or the
  // connection closing after it.
  enum class Framing { Length, Chunked, Eof };
  Framing framing = Framing::Length;
  // The body is sent in bursts of this many bytes, `gap` apart (0: at once).
  std::size_t burst = 0;
  std::chrono::milliseconds gap{0};
  std::string location{};  // a redirect to here
  bool never = false;      // takes the request and never answers
};

// A server on 127.0.0.1 with its own main context on a thread of its own.
// Set its routes before the requests come; a path without one answers 404.
class TestServer {
 public:
  // HTTPS with `cert`; plain HTTP without.
  explicit TestServer(std::optional<CertFiles> cert = TestPki::get().server) : tls_(cert.has_value()) {
    std::promise<std::string> started;
    auto port = started.get_future();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, cert, &started] {
      g_main_context_push_thread_default(context_);
      started.set_value(listen(cert));
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    const std::string fault = port.get();
    if (!fault.empty()) {
      stop();
      throw std::runtime_error(fault);
    }
  }

  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void route(std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(reply);
  }

  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
  }

  // How many requests have come for `path`.
  int requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  // A body sent in bursts: what is left, and whether the client went.
  struct Stream {
    TestServer* server = nullptr;
    SoupServerMessage* msg = nullptr;
    std::vector<std::string> bursts;
    std::size_t next = 0;
    bool gone = false;
  };

  std::string listen(const std::optional<CertFiles>& cert) {
    GError* error = nullptr;
    if (cert) {
      GTlsCertificate* tls = g_tls_certificate_new_from_files(cert->cert.c_str(), cert->key.c_str(), &error);
      if (tls == nullptr) return take_error(error);
      server_ = soup_server_new("tls-certificate", tls, nullptr);
      g_object_unref(tls);
    } else {
      server_ = soup_server_new(nullptr, nullptr);
    }
    soup_server_add_handler(server_, nullptr, &TestServer::on_request, this, nullptr);
    const auto options =
        static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | (cert ? SOUP_SERVER_LISTEN_HTTPS : 0));
    if (!soup_server_listen_local(server_, 0, options, &error)) return take_error(error);
    GSList* uris = soup_server_get_uris(server_);
    port_ = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return port_ > 0 ? std::string() : std::string("the server has no address");
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer user) {
    auto* self = static_cast<TestServer*>(user);
    std::optional<Reply> reply;
    {
      std::lock_guard lock(self->mu_);
      ++self->counts_[path];
      if (auto it = self->routes_.find(path); it != self->routes_.end()) reply = it->second;
    }
    if (!reply) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    if (reply->never) {
      soup_server_message_pause(msg);
      return;
    }
    if (!reply->location.empty()) {
      soup_server_message_set_redirect(msg, reply->status, reply->location.c_str());
      return;
    }
    soup_server_message_set_status(msg, reply->status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    switch (reply->framing) {
      case Reply::Framing::Length:
        soup_message_headers_set_content_length(headers, static_cast<goffset>(reply->body.size()));
        break;
      case Reply::Framing::Chunked:
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        break;
      case Reply::Framing::Eof:
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
        break;
    }
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (reply->burst == 0 || reply->body.empty()) {
      soup_message_body_append(body, SOUP_MEMORY_COPY, reply->body.data(), reply->body.size());
      soup_message_body_complete(body);
      return;
    }
    auto* stream = new Stream{self, msg, {}, 0, false};
    for (std::size_t at = 0; at < reply->body.size(); at += reply->burst) {
      stream->bursts.push_back(reply->body.substr(at, reply->burst));
    }
    g_object_ref(msg);
    // The client may go before the last burst.
    for (const char* signal : {"finished", "disconnected"}) {
      g_signal_connect(msg,
                       signal,
                       G_CALLBACK(+[](SoupServerMessage*, gpointer s) { static_cast<Stream*>(s)->gone = true; }),
                       stream);
    }
    soup_server_message_pause(msg);
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(1, reply->gap.count())));
    g_source_set_callback(source, &TestServer::on_burst, stream, &TestServer::free_stream);
    g_source_attach(source, self->context_);
    {
      std::lock_guard lock(self->mu_);
      self->sources_.push_back(source);  // the list holds the reference
    }
  }

  static gboolean on_burst(gpointer data) {
    auto* s = static_cast<Stream*>(data);
    if (s->gone) return G_SOURCE_REMOVE;
    SoupMessageBody* body = soup_server_message_get_response_body(s->msg);
    const std::string& burst = s->bursts[s->next++];
    soup_message_body_append(body, SOUP_MEMORY_COPY, burst.data(), burst.size());
    const bool last = s->next == s->bursts.size();
    if (last) soup_message_body_complete(body);
    soup_server_message_unpause(s->msg);
    return last ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  static void free_stream(gpointer data) {
    auto* s = static_cast<Stream*>(data);
    g_signal_handlers_disconnect_matched(s->msg, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, s);
    g_object_unref(s->msg);
    delete s;
  }

  void stop() {
    if (!thread_.joinable()) return;
    // Everything of the server goes on its own thread, then the loop ends.
    g_main_context_invoke(
        context_,
        +[](gpointer user) -> gboolean {
          auto* self = static_cast<TestServer*>(user);
          std::vector<GSource*> sources;
          {
            std::lock_guard lock(self->mu_);
            sources.swap(self->sources_);
          }
          for (GSource* source : sources) {
            g_source_destroy(source);
            g_source_unref(source);
          }
          if (self->server_ != nullptr) {
            soup_server_disconnect(self->server_);
            g_object_unref(self->server_);
            self->server_ = nullptr;
          }
          g_main_loop_quit(self->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool tls_;
  int port_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> counts_;
  std::vector<GSource*> sources_;
};

// A TLS endpoint on 127.0.0.1 for clients that must refuse its certificate:
// it shakes hands, counts the connections on which a request began (a byte
// came after the handshake) and answers none. libsoup's server can crash on a
// handshake its client breaks off, so the refusals are not asked of
// TestServer. A client may check the host name only after the handshake.
class HandshakeServer {
 public:
  explicit HandshakeServer(const CertFiles& cert) {
    GError* error = nullptr;
    cert_ = g_tls_certificate_new_from_files(cert.cert.c_str(), cert.key.c_str(), &error);
    if (cert_ == nullptr) throw std::runtime_error(take_error(error));
    listener_ = g_socket_listener_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    const bool listening = g_socket_listener_add_address(
        listener_, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!listening) {
      g_object_unref(listener_);
      g_object_unref(cert_);
      throw std::runtime_error(take_error(error));
    }
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    cancel_ = g_cancellable_new();
    thread_ = std::thread([this] { serve(); });
  }

  ~HandshakeServer() {
    g_cancellable_cancel(cancel_);
    thread_.join();
    g_socket_listener_close(listener_);
    g_object_unref(listener_);
    g_object_unref(cancel_);
    g_object_unref(cert_);
  }
  HandshakeServer(const HandshakeServer&) = delete;
  HandshakeServer& operator=(const HandshakeServer&) = delete;

  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

  // How many connections carried a request.
  int requests() const { return requests_.load(); }

 private:
  // One connection at a time, each closed after its handshake and first
  // byte; blocking calls that the destructor's cancel ends.
  void serve() {
    while (!g_cancellable_is_cancelled(cancel_)) {
      GSocketConnection* connection = g_socket_listener_accept(listener_, nullptr, cancel_, nullptr);
      if (connection == nullptr) continue;
      GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), cert_, nullptr);
      if (tls != nullptr) {
        char byte = 0;
        if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancel_, nullptr) &&
            g_input_stream_read(g_io_stream_get_input_stream(tls), &byte, 1, cancel_, nullptr) > 0) {
          ++requests_;
        }
        g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls);
      }
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  GTlsCertificate* cert_ = nullptr;
  GSocketListener* listener_ = nullptr;
  GCancellable* cancel_ = nullptr;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Strict base64 of bytes, as the update service and the key files write it.
inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(),
                    out.size(),
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // its terminating NUL
  return out;
}

inline std::string bytes_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// How a test key signs.
struct SignOptions {
  bool prehashed = true;                            // "ED"; else "Ed" over the package itself
  std::optional<std::array<std::uint8_t, 8>> id{};  // another key id in the file
};

// A test update key made with libsodium, signing as minisign does.
class TestKey {
 public:
  TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  // The manifest's form: base64 of the public-key file.
  std::string manifest_form() const {
    return base64(fmt::format("untrusted comment: minisign public key {}\n{}\n",
                              id_hex(),
                              base64(fmt::format("Ed{}{}", as_text(id_), as_text(public_)))));
  }

  // The signature file's text for `package` with `trusted_comment`.
  std::string signature_file(std::string_view package, std::string_view trusted_comment,
                             SignOptions options = {}) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    const auto* data = reinterpret_cast<const unsigned char*>(package.data());
    if (options.prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), data, package.size(), nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, data, package.size(), secret_.data());
    }
    const std::string signed_comment = fmt::format("{}{}", as_text(signature), trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(),
                         nullptr,
                         reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(),
                         secret_.data());
    const std::string line =
        fmt::format("{}{}{}", options.prehashed ? "ED" : "Ed", as_text(options.id.value_or(id_)), as_text(signature));
    return fmt::format("untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n",
                       base64(line),
                       trusted_comment,
                       base64(as_text(global)));
  }

  // What the update service sends: base64 of the signature file.
  std::string signature(std::string_view package, std::string_view trusted_comment, SignOptions options = {}) const {
    return base64(signature_file(package, trusted_comment, options));
  }

 private:
  template <std::size_t N>
  static std::string_view as_text(const std::array<unsigned char, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
  }
  std::string id_hex() const {
    std::string out;
    for (auto it = id_.rbegin(); it != id_.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
  std::array<unsigned char, 8> id_{};
};

}  // namespace vantor::testing
