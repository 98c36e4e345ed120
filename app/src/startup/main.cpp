// The process's entry point. In order: the process's name, its open-files
// limit and real path, the options (--help and --version end there), the
// single-instance guard, the window backend's module, the state, the
// manifest (on a thread with a deep stack), the window (or the listener)
// with its page, the assembly of the application, the setup step, the loop.
// A second launch and every start-up error before the state leave without
// reading or writing anything of the user's.

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app.h"
#include "command/opener.h"
#include "manifest/embedded.h"
#include "manifest/manifest.h"
#include "manifest/permissions.h"
#include "manifest/serve.h"
#include "platform/environment.h"
#include "shell/glib/loop.h"
#include "shell/gtk/config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk_loader.h"
#include "shell/http/http_shell.h"
#include "shell/loopback.h"
#include "startup/application.h"
#include "startup/assembly.h"
#include "startup/instance.h"
#include "startup/process.h"
#include "state/state.h"
#include "update/updater.h"
#include "util/error.h"
#include "util/pathx.h"

namespace vantor {
namespace {

using orlo::Error;
using orlo::Result;

enum class Backend { Gtk, Http };

// What the command line asks for: a run on a backend, or only the usage or
// the version, printed before anything of the user's is read.
struct Options {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  Backend backend = Backend::Gtk;
};

// Arguments are read in order: the first --help, --version or unknown option
// decides. Other arguments (a link the desktop passes) are the instance
// guard's to forward.
Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.action = Options::Action::Help;
      return options;
    }
    if (arg == "--version") {
      options.action = Options::Action::Version;
      return options;
    }
    if (arg.substr(0, 10) == "--backend=") {
      std::string_view value = arg.substr(10);
      if (value == "gtk") {
        options.backend = Backend::Gtk;
      } else if (value == "http") {
        options.backend = Backend::Http;
      } else {
        return Error::message(fmt::format("unknown backend: {} (expected gtk or http)", value));
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return Error::message(fmt::format("unknown option: {}", arg));
    }
  }
  return options;
}

constexpr std::string_view kUsage = R"(Usage: vantor [--backend=gtk|http] [vantor://...]

Finds disk space that can be reclaimed and moves it into a restore area,
from which it can be put back.

Options:
  --backend=gtk   the window (the default); needs a display (DISPLAY or
                  WAYLAND_DISPLAY)
  --backend=http  no window: the page is served on 127.0.0.1 at a random
                  port behind a per-launch token; the address to open in a
                  browser is written to launch-url in the runtime folder
  -h, --help      print this help and exit
  --version       print the version and exit

One instance runs at a time: a later launch shows its window and exits.
A vantor:// link (the URL scheme the desktop file registers), given as an
argument, shows the window too; what the link says is not used.

Files:
  ~/.van-tor/config.toml        the settings
  ~/.van-tor/scan-history.json  the scan history
  ~/.vantor/                    the restore area: released items are kept
                                there 3, 7 or 14 days by their risk
  $XDG_RUNTIME_DIR/vantor/      the runtime folder (else ~/.van-tor/run/):
                                the instance socket and launch-url
)";

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// VANTOR_TRACE_SHELL=1: the loopback backend says on standard error when the
// window would be shown or hidden, the window backend when the menu-bar icon
// comes or goes (the tests of the real program read it).
bool trace_requested() {
  const char* value = std::getenv("VANTOR_TRACE_SHELL");
  return value != nullptr && std::string_view(value) == "1";
}

// Ends the process without running static destructors: the background tasks
// and the pool's threads still hold the state.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The state, or why it could not be built. Memory that runs out on the way
// ends the start as any other failure does, never with an abort.
Result<std::unique_ptr<state::AppState>> create_state(orlo::platform::Environment env) {
  try {
    return state::AppState::create(std::move(env));
  } catch (...) {
    return Error::message(orlo::exception_text(std::current_exception()))
        .context("failed to build the application state");
  }
}

// `advice`, when given, follows the error on lines of its own.
[[noreturn]] void fail_startup(const Error& error, instance::Primary* primary, std::string_view advice = {}) {
  std::fputs(process::format_startup_error(error).c_str(), stderr);
  if (!advice.empty()) std::fputs(std::string(advice).c_str(), stderr);
  if (primary != nullptr) {
    // A failing setup step comes after the listener wrote its address.
    shell::loopback::remove_launch_url(primary->dir_fd());
    primary->release();
  }
  end_process(1);
}

// The manifest and the page permissions, built on a thread of their own
// with an 8 MiB stack; the caller waits.
struct Built {
  std::optional<Result<manifest::AppManifest>> manifest;
  std::optional<Result<manifest::PagePermissions>> permissions;
};

manifest::ManifestInputs context_inputs() {
  manifest::ManifestInputs inputs = manifest::compiled_inputs();
#ifdef VANTOR_UNPARSABLE_VERSION
  // A test-only build: the context must fail on its own thread.
  inputs.version = "0.1";
#endif
  return inputs;
}

Built build_context(instance::Primary& primary) {
  Built built;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread{};
  int rc = pthread_create(
      &thread,
      &attr,
      [](void* data) -> void* {
        auto* out = static_cast<Built*>(data);
        out->manifest.emplace(manifest::build_manifest(context_inputs()));
        out->permissions.emplace(manifest::page_permissions());
        return nullptr;
      },
      &built);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", orlo::os_error_text(rc).c_str());
    primary.release();
    end_process(101);
  }
  pthread_join(thread, nullptr);
  for (const Error* error : {built.manifest->ok() ? nullptr : &built.manifest->error(),
                             built.permissions->ok() ? nullptr : &built.permissions->error()}) {
    if (error == nullptr) continue;
    std::fprintf(stderr, "vantor: the application context failed while being built: %s\n", error->message().c_str());
    primary.release();
    end_process(101);
  }
  return built;
}

shell::FileResponse serve(std::string_view path) {
  manifest::Response response = manifest::serve_file(path);
  return shell::FileResponse{response.status, std::move(response.content_type), std::move(response.body)};
}

// Before the state: the window backend needs a display and its module, the
// loopback backend neither.
std::optional<shell::GtkBackend> load_window_module(Backend backend, const std::string& real_path,
                                                    instance::Primary& primary) {
  if (backend != Backend::Gtk) return std::nullopt;
  if (!display_available()) {
    fail_startup(Error::message("no display available"),
                 &primary,
                 fmt::format("To run without one, start the loopback backend: vantor --backend=http\n"
                             "It serves the page on 127.0.0.1 and writes the address to open in a browser to\n"
                             "{}/launch-url\n",
                             primary.runtime_dir()));
  }
  auto loaded = shell::load_gtk_backend(real_path);
  if (!loaded) fail_startup(loaded.error(), &primary);
  return *loaded;
}

// What the backend is made with. `app` gives the application once it is
// assembled; the window's close and quit requests come only after that.
struct BackendInputs {
  const std::string& real_path;
  const manifest::AppManifest& manifest;
  instance::Primary& primary;
  shell::glib::MainLoop& loop;
  shell::glib::Notifier& notifier;
  const startup::Probes& probes;
  std::function<App()> app;
};

// The window with its page loading, or the listener with launch-url written.
std::unique_ptr<shell::Shell> open_backend(const std::optional<shell::GtkBackend>& window_module,
                                           const BackendInputs& in) {
  if (!window_module) {
    auto http = shell::http::HttpShell::create(
        shell::http::Options{
            in.primary.dir_fd(), serve, std::string(manifest::entry_policy()), trace_requested(), in.probes.echo_path},
        in.loop,
        in.notifier);
    if (!http) fail_startup(http.error(), &in.primary);
    std::fprintf(stderr, "vantor: the page's address is in %s/launch-url\n", in.primary.runtime_dir().c_str());
    return std::move(http).value();
  }
  shell::gtk::Config config;
  config.serve = serve;
  config.entry_policy = std::string(manifest::entry_policy());
  if (const auto& dev = in.manifest.dev_server(); dev) config.dev_server_url = dev->url;
  config.loop = &in.loop;
  config.notifier = &in.notifier;
  config.on_close_request = [app = in.app](std::string_view label) {
    return application::on_run_event(
        app(), application::RunEvent{application::RunEvent::Kind::CloseRequested, std::string(label)});
  };
  config.on_quit_request = [app = in.app] { application::quit(app()); };
  config.trace = trace_requested();
  config.on_taken = in.probes.taken;
  manifest::WindowIcon icon = in.manifest.window_icon();
  config.window_icon = shell::gtk::RgbaImage{static_cast<int>(icon.width),
                                             static_cast<int>(icon.height),
                                             std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
  config.tray_icon_dir = orlo::pathx::join(std::string(*orlo::pathx::parent(in.real_path)), "../share/vantor/icons");
  std::string error;
  std::unique_ptr<shell::Shell> window(window_module->create(&config, &error));
  if (window == nullptr) fail_startup(Error::message(error), &in.primary);
  return window;
}

}  // namespace
}  // namespace vantor

int main(int argc, char** argv) {
  using namespace vantor;
  (void)process::set_name("Vantor");
  const std::optional<rlimit> started_file_limit = process::raise_file_limit();
  auto real_path = process::real_executable_path();
  if (!real_path) fail_startup(real_path.error(), nullptr);
  auto options = parse_options(argc, argv);
  if (!options) fail_startup(options.error(), nullptr);
  if (options->action == Options::Action::Help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    end_process(0);
  }
  if (options->action == Options::Action::Version) {
    std::fputs(fmt::format("vantor {}\n", context_inputs().version).c_str(), stdout);
    end_process(0);
  }

  auto env = orlo::platform::Environment::from_process();
  if (!env) fail_startup(env.error(), nullptr);
  auto acquired = instance::acquire(instance::launch_options(env->home, argc, argv));
  if (!acquired) fail_startup(acquired.error(), nullptr);
  if (std::holds_alternative<instance::Forwarded>(*acquired)) end_process(0);
  std::unique_ptr<instance::Primary> primary = std::move(std::get<std::unique_ptr<instance::Primary>>(*acquired));
  const std::optional<shell::GtkBackend> window_module = load_window_module(options->backend, *real_path, *primary);

  auto state = create_state(std::move(env).value());
  if (!state) fail_startup(state.error(), primary.get());

  Built built = build_context(*primary);
  const manifest::AppManifest& app_manifest = built.manifest->value();
  // Made once the guard is held: it clears what a crashed install left.
  std::shared_ptr<update::Updater> updater = update::Updater::for_program(app_manifest, *real_path);

  shell::glib::MainLoop loop;
  shell::glib::Notifier notifier("Vantor");
  startup::Probes probes = startup::build_probes();
  std::unique_ptr<startup::Assembly> assembly;
  std::unique_ptr<shell::Shell> shell = open_backend(
      window_module, BackendInputs{*real_path, app_manifest, *primary, loop, notifier, probes, [&assembly] {
                                     return assembly->app();
                                   }});
  assembly = startup::assemble(
      std::move(state).value(),
      startup::Wiring{
          .shell = *shell,
          .post = [&loop](std::function<void()> fn) { return loop.post(std::move(fn)); },
          .permissions = built.permissions->value(),
          .platform = nullptr,
          .opener = std::make_shared<command::SpawnOpener>(command::SpawnOptions{.file_limit = started_file_limit}),
          .updater = updater,
          .web_hosts = command::compiled_web_hosts(),
          .restart_program = *real_path,
          .restart_arguments = std::vector<std::string>(argv, argv + argc),
          .probes = std::move(probes),
      });

  if (auto setup = application::setup_application(assembly->app(), assembly->menu_bar_enabled()); !setup) {
    fail_startup(setup.error(), primary.get());
  }
  auto started = primary->start(instance::Callbacks{
      .on_second_instance = [&shell](const std::vector<std::string>& args,
                                     const std::string& cwd) { application::on_second_instance(*shell, args, cwd); },
      .on_deep_link = [&shell](const std::string& urls) { application::on_deep_link_opened(*shell, urls); },
  });
  if (!started) fail_startup(started.error(), primary.get());
  primary->deliver_own_links();

  const int code = shell->run();
  primary->release();
  end_process(code);
}
