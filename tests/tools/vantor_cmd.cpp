// vantor-cmd: the application's command layer over the fake shell, in a home
// of the caller's choosing, driven by JSON lines. Each line of standard input
// is one call as the page sends it ({"id":n,"cmd":"name","args":{...}}); every
// answer and event is printed as one JSON line in the order a page would
// receive them. At the end of input it waits for the answers still owed,
// then exits 0. A test and bench tool: never installed.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "startup/assembly.h"
#include "bridge/bridge.h"
#include "command/context.h"
#include "command/opener.h"
#include "manifest/manifest.h"
#include "manifest/permissions.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "startup/process.h"
#include "shell/fake.h"
#include "update/updater.h"
#include "util/error.h"

namespace {

using namespace vantor;

// Printed to standard output by --help and to standard error after a usage error. The defaults it
// states for the platform answer, the opener and its bound repeat those in ToolOptions, so change
// both together.
constexpr std::string_view kUsage =
    "usage: vantor-cmd --home DIR --temp-root DIR --temp DIR [options] < calls\n"
    "  --home DIR             the home folder (default: $HOME)\n"
    "  --temp-root DIR        the temporary root the development-cache scan searches (required)\n"
    "  --temp DIR             the system's temporary folder (required)\n"
    "  --platform granted|denied|unknown   what Full Disk Access answers (default: granted)\n"
    "  --opener PROGRAM       the opener (default: xdg-open)\n"
    "  --opener-bound-ms N    how long an open waits for the opener (default: 10000)\n"
    "  --update-endpoint URL  the update service's check address (default: none, updates off)\n"
    "  --update-key TEXT      its public key, as the build setting VANTOR_UPDATE_PUBKEY takes it\n"
    "  --update-ca FILE       the certificate authorities the update transfers trust\n"
    "  --update-check-timeout-s N, --update-package-timeout-s N, --update-max-package-bytes N\n"
    "  --web-host-1 HOST, --web-host-2 HOST   the hosts links may be opened on\n"
    "  --executable PATH      the program whose real path the updater resolves (default: this tool)\n";

// Status 2 sets a bad command line apart from a failed startup, which returns 1. The lengths are
// passed to the format because a string_view need not end in a NUL. It is called only before the
// reader thread starts.
[[noreturn]] void usage_error(std::string_view message) {
  std::fprintf(stderr, "vantor-cmd: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

// The tool's main loop: the bridge delivers here, the fake shell's main-loop
// work runs here, and the calls read from standard input are received here.
class Loop {
 public:
  // May be called from any thread. After stop the task is dropped and false tells the caller so.
  // The lock is released before notifying, so the woken thread does not have to wait for it.
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }
  // Refuses new tasks but keeps those already queued, which run still works through. Calling it
  // again changes nothing.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Runs tasks until stopped and nothing is left.
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        // The condition covers both a spurious wakeup and a task posted before the wait began.
        cv_.wait(lock, [&] { return !tasks_.empty() || stopped_; });
        // An empty queue here means stopped. With two tasks queued when stop is called, both run
        // before this returns.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the lock, so a task may itself call post or stop; holding the mutex here
      // would deadlock.
      task();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
};

// Prints each message; counts the answers still owed.
class PrintingPage final : public shell::PageSink {
 public:
  // on_idle is called outside the lock and can be called more than once, so it has to tolerate
  // repeats, as Loop::stop does.
  explicit PrintingPage(std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {}

  // Call this before the request is handed on. If the answer came first, its erase would find
  // nothing and the id added afterwards would stay owed, so the loop would not stop by itself. Ids
  // form a set, so two open calls with the same id count as one.
  void expect(std::string id) {
    std::lock_guard lock(mu_);
    owed_.insert(std::move(id));
  }
  void input_ended() {
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      // If everything was answered before the input ended, no later delivery would notice, so
      // idleness is tested here too. Setting ended_ and testing owed_ under one lock means that
      // either this call or the last deliver sees both conditions met.
      idle = owed_.empty();
    }
    if (idle) on_idle_();
  }

  void deliver(const std::string& text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per message, so a program driving the tool through a pipe sees each line at once.
    std::fflush(stdout);
    // The false argument turns parse errors into a discarded value instead of an exception. Text
    // without an id, such as an event, is printed but settles nothing.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("id")) return;
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      // The id is dumped back to JSON text just as the reader did, so the number 1 and the string
      // "1" stay different. Erasing an id that is not owed has no effect.
      owed_.erase(parsed["id"].dump());
      idle = ended_ && owed_.empty();
    }
    if (idle) on_idle_();
  }
  void cut_off() override {
    std::fprintf(stderr, "vantor-cmd: the page was cut off\n");
    // Stops the loop even with answers still owed, so the tool does not wait for them.
    on_idle_();
  }

 private:
  std::function<void()> on_idle_;
  std::mutex mu_;
  std::set<std::string> owed_;
  bool ended_ = false;
};

// What the options choose of the command layer's own seams.
struct ToolOptions {
  orlo::platform::FullDiskAccessStatus full_disk_access = orlo::platform::FullDiskAccessStatus::Granted;
  std::string opener_program = "xdg-open";
  std::chrono::milliseconds opener_bound{10'000};
  std::string update_endpoint;
  std::string update_key;
  std::string update_ca_file;
  // Left unset, these three keep the defaults of UpdaterOptions, since make_tool_parts copies only
  // the values that were given.
  std::optional<std::chrono::seconds> update_check_timeout;
  std::optional<std::chrono::seconds> update_package_timeout;
  std::optional<std::uint64_t> update_max_package_bytes;
  command::WebHosts web_hosts;
  std::string executable;
};


// The pieces built from the options, held by shared pointers because main passes them on to the
// assembly.
struct ToolParts {
  std::shared_ptr<const orlo::platform::Platform> platform;
  std::shared_ptr<const command::Opener> opener;
  std::shared_ptr<update::Updater> updater;
};

// Needs options.executable already resolved to a real path, because the updater is built from it.
// main therefore calls this after the realpath step.
orlo::Result<ToolParts> make_tool_parts(const ToolOptions& options) {
  ToolParts parts;
  parts.platform = std::make_shared<command::FixedPlatform>(options.full_disk_access);
  parts.opener = std::make_shared<command::SpawnOpener>(command::SpawnOptions{options.opener_program, options.opener_bound});
  update::UpdaterOptions updates;
  updates.endpoint = options.update_endpoint;
  updates.public_key = options.update_key;
  updates.current_version = std::string(manifest::compiled_inputs().version);
  updates.transfer.ca_file = options.update_ca_file;
  if (options.update_check_timeout) updates.check_timeout = *options.update_check_timeout;
  if (options.update_package_timeout) updates.package_timeout = *options.update_package_timeout;
  if (options.update_max_package_bytes) updates.max_package_bytes = *options.update_max_package_bytes;
  parts.updater = update::Updater::installing_above(std::move(updates), options.executable);
  return parts;
}

// Reads a whole decimal count or ends the program through usage_error, so callers need not check
// the result.
std::uint64_t parse_count(std::string_view option, const std::string& text) {
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    // Empty text and values beyond 64 bits throw; the handler turns both into used = 0, which the
    // check below refuses.
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // For "10s" used is 2 but the size is 3, so trailing text is refused. The sign is tested because
  // stoull turns "-1" into 18446744073709551615 instead of failing. Testing used first keeps
  // front() from being called on empty text.
  if (used == 0 || used != text.size() || text.front() == '-') usage_error(fmt::format("{} needs a count", option));
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> home;
  std::optional<std::string> temp_root;
  std::optional<std::string> temp;
  ToolOptions tool;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Tested before the value check because it is the one option that takes no value.
    if (option == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", option));
    // Takes the next argument whatever it looks like: --home --temp sets the home to "--temp".
    // When an option is repeated, the last value wins.
    const std::string value = argv[++i];
    if (option == "--home") {
      home = value;
    } else if (option == "--temp-root") {
      temp_root = value;
    } else if (option == "--temp") {
      temp = value;
    } else if (option == "--platform") {
      if (value == "granted") {
        tool.full_disk_access = orlo::platform::FullDiskAccessStatus::Granted;
      } else if (value == "denied") {
        tool.full_disk_access = orlo::platform::FullDiskAccessStatus::Denied;
      } else if (value == "unknown") {
        tool.full_disk_access = orlo::platform::FullDiskAccessStatus::Unknown;
      } else {
        usage_error("--platform takes granted, denied or unknown");
      }
    } else if (option == "--opener") {
      tool.opener_program = value;
    } else if (option == "--opener-bound-ms") {
      tool.opener_bound = std::chrono::milliseconds(parse_count(option, value));
    } else if (option == "--update-endpoint") {
      tool.update_endpoint = value;
    } else if (option == "--update-key") {
      tool.update_key = value;
    } else if (option == "--update-ca") {
      tool.update_ca_file = value;
    } else if (option == "--update-check-timeout-s") {
      tool.update_check_timeout = std::chrono::seconds(parse_count(option, value));
    } else if (option == "--update-package-timeout-s") {
      tool.update_package_timeout = std::chrono::seconds(parse_count(option, value));
    } else if (option == "--update-max-package-bytes") {
      tool.update_max_package_bytes = parse_count(option, value);
    } else if (option == "--web-host-1") {
      tool.web_hosts.first = value;
    } else if (option == "--web-host-2") {
      tool.web_hosts.second = value;
    } else if (option == "--executable") {
      tool.executable = value;
    } else {
      usage_error(fmt::format("unknown option: {}", option));
    }
  }
  if (!temp_root || !temp) usage_error("--temp-root and --temp are required");
  if (!home) {
    const char* env_home = std::getenv("HOME");
    // HOME is only a fallback and must be absolute; a value given with --home is used as it
    // stands.
    if (env_home == nullptr || *env_home != '/') usage_error("--home is required without an absolute HOME");
    home = env_home;
  }
  if (tool.executable.empty()) {
    // Without --executable, the tool's own resolved path stands in for the program.
    auto self = process::real_executable_path();
    if (!self) usage_error(self.error().message());
    tool.executable = *self;
  } else {
    // Once, as the program resolves its own: the updater's tree and the
    // restart follow links such as an install prefix's bin/vantor.
    char* real = ::realpath(tool.executable.c_str(), nullptr);
    // realpath fails when the path does not exist, and errno has to be read before another call
    // can change it.
    if (real == nullptr) {
      usage_error(fmt::format("--executable {}: {}", tool.executable, orlo::os_error_text(errno)));
    }
    tool.executable = real;
    // With a null second argument realpath allocates the result, so it is copied into the string
    // first and then released with free.
    std::free(real);
  }

  auto env = orlo::platform::Environment::for_home(*home);
  // Both folders come from the command line, so the scan root and temporary folder do not depend
  // on the machine's own settings.
  env.temp_root = *temp_root;
  env.temp = *temp;
  // Startup failures end the tool with status 1 before any call is read from standard input.
  auto built = state::AppState::create(std::move(env));
  if (!built) {
    std::fprintf(stderr, "%s", process::format_startup_error(built.error()).c_str());
    return 1;
  }
  auto permissions = manifest::page_permissions();
  if (!permissions) {
    std::fprintf(stderr, "vantor-cmd: %s\n", permissions.error().message().c_str());
    return 1;
  }

  // Declared before the shell because callbacks keep a reference to it; on the early return below
  // it is then destroyed after the shell.
  Loop loop;
  shell::FakeShell fake;
  // The shell's main work and the bridge's posts share this one queue, so both run on the main
  // thread in the order they were posted. The returned bool passes on whether the loop took the
  // task.
  fake.forward_main_work([&loop](std::function<void()> task) { return loop.post(std::move(task)); });
  auto parts = make_tool_parts(tool);
  if (!parts) {
    std::fprintf(stderr, "vantor-cmd: %s\n", parts.error().message().c_str());
    return 1;
  }
  // Takes over the state. The restart arguments start with the program's own path, following the
  // argv[0] convention.
  auto assembly = startup::assemble(std::move(*built),
                                    startup::Wiring{
                                        .shell = fake,
                                        .post = [&loop](std::function<void()> task) { return loop.post(std::move(task)); },
                                        .permissions = *permissions,
                                        .platform = parts->platform,
                                        .opener = parts->opener,
                                        .updater = parts->updater,
                                        .web_hosts = tool.web_hosts,
                                        .restart_program = tool.executable,
                                        .restart_arguments = {tool.executable},
                                        .probes = startup::build_probes(),
                                    });
  bridge::Bridge& page_bridge = assembly->bridge();
  // The only ways to stop the loop go through this callback: the last owed answer, an input end
  // with nothing owed, or a cut-off.
  auto page = std::make_shared<PrintingPage>([&loop] { loop.stop(); });
  // Attached before the reader starts, because each received line needs the page id.
  const bridge::PageId page_id = page_bridge.attach(bridge::Caller{"main", true}, page);

  // getline blocks, so reading has its own thread while the main thread keeps running tasks.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      // Registered here, before the post, so the answer cannot overtake it. Lines that are
      // malformed or lack an id still reach the bridge, but nothing is waited for.
      if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("id")) page->expect(parsed["id"].dump());
      // The line is captured by copy because the next getline overwrites it. receive itself runs
      // on the main thread.
      loop.post([&page_bridge, page_id, line] { (void)page_bridge.receive(page_id, line); });
    }
    // Sent through the same queue, so it runs after every call posted before it.
    loop.post([page] { page->input_ended(); });
  });
  loop.run();
  // After a cut-off the reader may still be reading; its posts are then refused and the join
  // returns once the input ends.
  reader.join();
  // _Exit does not flush the standard streams, so it is done here.
  std::fflush(stdout);
  // Commands still running hold the state; nothing more is owed to anyone.
  std::_Exit(0);
}
