// Runs the GTK window backend the way the program does (mapped through the
// loader from ../lib/) with a tiny page and a host that answers like a small
// bridge. It prints one line per thing window_smoke.py waits for, and takes
// window calls, one per line, on standard input.
//
//   vantor-gtk-driver [--script-delivery]
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "serial/json.h"
#include "shell/glib/loop.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk_loader.h"
#include "shell/panel.h"
#include "util/pathx.h"

namespace {

namespace shell = vantor::shell;
namespace serial = orlo::serial;

// Lines go to the script whole, whichever thread prints them.
void say(const std::string& line) {
  // Line and newline are joined before the single write, and the flush happens under the same
  // lock, so the script sees each line at once even through a pipe.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The policy allows scripts from the page's own origin only, which is why the checks live in a
// separate file and why the inline script they inject is expected not to run.
constexpr const char* kIndex = R"(<!doctype html>
<html>
<head>
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'">
<meta charset="utf-8">
<title>Smoke page</title>
<script type="module" src="/assets/smoke.js"></script>
</head>
<body style="margin:0;background:#1f6feb;color:#fff;font:32px sans-serif">
<p id="state" style="padding:40px">Vantor smoke page</p>
</body>
</html>
)";

// Each check reports through the bridge; "done" ends the run.
constexpr const char* kScript = R"(
const post = (value) => window.webkit.messageHandlers.vantor.postMessage(value);
const pending = new Map();
const arrived = [];
let nextId = 1;
window.__vantorBridge = {
  deliver(text) {
    const message = JSON.parse(text);
    arrived.push(message.id);
    const resolve = pending.get(message.id);
    pending.delete(message.id);
    if (resolve) resolve(message.value);
  },
};
const call = (cmd, args) =>
  new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    post(JSON.stringify({ id, cmd, args }));
  });
const report = (name, value) => call('report', { name, value: String(value) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const tricky = 'q" b\\ n\n t\t c\u0001 </script> ${x} `t` \' \u2028 \u2029 \u00fc \ud83d\ude00 end';
  const echoed = await call('echo', { text: tricky });
  await report('roundtrip', echoed === tricky ? 'ok' : 'bad ' + JSON.stringify(echoed));

  const first = arrived.length;
  const all = [];
  for (let i = 0; i < 200; i++) all.push(call('echo', { text: String(i) }));
  const values = await Promise.all(all);
  const ids = arrived.slice(first);
  const inOrder = ids.every((id, i) => i === 0 || id === ids[i - 1] + 1);
  await report('order', inOrder && values.every((v, i) => v === String(i)) ? 'ok' : 'bad');

  post({ cmd: 'object' });
  post(42);
  post(null);
  post('big:' + 'x'.repeat(4 * 1024 * 1024 - 4));
  post('big:' + 'x'.repeat(4 * 1024 * 1024 - 3));
  await report('sent', 'odd messages');

  document.title = 'Not the window title';
  for (const target of ['https://example.invalid/', 'file:///etc/hostname', 'vantor-app://other/index.html',
                        'data:text/html,hi']) {
    location.href = target;
    await sleep(300);
    await report('navigate', target + ' -> ' + location.href);
  }

  const opened = window.open('https://example.invalid/');
  const openedOwn = window.open('/index.html');
  await report('open', String(opened) + ' ' + String(openedOwn));

  for (const url of ['file:///etc/hostname', 'https://example.invalid/']) {
    let outcome;
    try {
      await fetch(url);
      outcome = 'read';
    } catch (e) {
      outcome = 'refused';
    }
    await report('fetch', url + ' ' + outcome);
  }

  let violated = 'none';
  document.addEventListener('securitypolicyviolation', (e) => { violated = e.violatedDirective; });
  const injected = document.createElement('script');
  injected.textContent = 'window.__injected = true;';
  document.head.appendChild(injected);
  await sleep(200);
  await report('inline', (window.__injected ? 'ran' : 'blocked') + ' ' + violated);

  const frame = document.createElement('iframe');
  frame.src = '/index.html';
  document.body.appendChild(frame);
  await sleep(300);
  let framed;
  try {
    framed = frame.contentWindow.location.href;
  } catch (e) {
    framed = 'unreadable';
  }
  await report('frame', framed);

  document.getElementById('state').textContent = 'Smoke checks done';
  await report('final', location.href);
  await report('done', '');
}
main().catch((e) => report('failed', e && e.message ? e.message : e));
)";

// Knows exactly two documents, the page under two paths and its script. Any other path gets a 404
// with no type and an empty body. The page's own iframe check asks for /index.html as well.
shell::FileResponse serve(std::string_view path) {
  if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", kIndex};
  if (path == "/assets/smoke.js") return {200, "text/javascript; charset=utf-8", kScript};
  return {404, "", ""};
}

// Answers {"id","cmd","args"} with {"id","ok":true,"value"}: "echo" gives
// args.text back, "report" prints "report <name> <value>". Anything else
// that arrives is printed as unexpected.
class EchoHost final : public shell::PageHost {
 public:
  // Ids count up from 1 and are not reused. The sink must be stored before the first message of
  // the page, because answers are looked up by this id.
  shell::PageId page_opened(std::string_view window, bool local, std::shared_ptr<shell::PageSink> sink) override {
    const shell::PageId id = next_++;
    sinks_[id] = std::move(sink);
    say(fmt::format("opened {} {}", window, local ? "local" : "remote"));
    return id;
  }

  shell::Received page_message(shell::PageId page, std::string_view text) override {
    // Checked before any parsing, since these texts are not JSON, and answered with a printed size
    // only. The page posts one of 4 + 4194300 = 4194304 characters and one a character longer, so
    // the sizes printed show which of them got through.
    if (text.substr(0, 4) == "big:") {
      say(fmt::format("big {}", text.size()));
      return shell::Received::Taken;
    }
    // With exceptions turned off a bad text gives a discarded value instead of a throw. A message
    // without an id counts as unexpected too, because no answer could be matched to it. At most 60
    // bytes of it are printed.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("id")) {
      say(fmt::format("unexpected {}", text.substr(0, 60)));
      return shell::Received::Taken;
    }
    const std::string cmd = message.value("cmd", "");
    const auto& args = message["args"];
    // Stays null for everything but echo. A report is answered as well, after its line is printed,
    // so the page, which awaits each report, goes on only then and the lines keep the order of the
    // checks.
    serial::Value value = serial::Value::null();
    if (cmd == "echo") {
      value = serial::Value::of_string(args.value("text", ""));
    } else if (cmd == "report") {
      say(fmt::format("report {} {}", args.value("name", ""), args.value("value", "")));
    }
    serial::Value answer = serial::Value::object();
    // The page finds the waiting promise by this number, so it must come back unchanged.
    answer.add("id", serial::Value::of_int(message["id"].get<std::int64_t>()));
    answer.add("ok", serial::Value::of_bool(true));
    answer.add("value", std::move(value));
    sinks_[page]->deliver(serial::write_json(answer));
    return shell::Received::Taken;
  }

  void page_closed(shell::PageId page) override {
    // Gives up the host's share of the sink; after this the id must not be answered any more.
    sinks_.erase(page);
    say("closed");
  }

 private:
  // An entry lives from page_opened to page_closed.
  std::map<shell::PageId, std::shared_ptr<shell::PageSink>> sinks_;
  shell::PageId next_ = 1;
};

// A 32 x 32 window icon: a light square with a blue ring.
vantor::shell::gtk::RgbaImage window_icon() {
  // Four bytes a pixel, row after row without padding: 32 * 32 * 4 = 4096 bytes.
  vantor::shell::gtk::RgbaImage icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Squared distance from (16, 16), which avoids a square root: 64 to 144 covers radii 8 to
      // 12. Pixel (16, 6) gives 100 and is blue; the centre gives 0 and stays light.
      const int d = (x - 16) * (x - 16) + (y - 16) * (y - 16);
      const bool ring = d >= 64 && d <= 144;
      const std::array<std::uint8_t, 4> px =
          ring ? std::array<std::uint8_t, 4>{31, 111, 235, 255} : std::array<std::uint8_t, 4>{240, 244, 248, 255};
      // Pixel x = 3, y = 2 starts at byte (2 * 32 + 3) * 4 = 268.
      for (std::size_t c = 0; c < 4; ++c) icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4 + c] = px[c];
    }
  }
  return icon;
}

// Tells three outcomes apart: the picker failed, a path was chosen, or it ended without one. The
// first dereference yields the optional, the second the path in it.
std::string panel_text(const vantor::shell::PanelResult& result) {
  if (!result.ok()) return "panel error " + result.error().message();
  return *result ? "panel path " + **result : "panel none";
}

// A wait whose answer never came back reads as a picker's error.
std::string panel_text(const orlo::Result<vantor::shell::PanelResult>& waited) {
  return waited ? panel_text(*waited) : "panel error " + waited.error().message();
}

// Held while a command runs; once the loop has ended no command touches the shell.
std::mutex commands_mu;
// Read and written only with commands_mu held.
bool commands_ended = false;
// Path pickers wait on threads of their own, as the application's workers do,
// so the commands go on meanwhile; joined before the shell goes.
std::vector<std::thread> pickers;

// One window call per line of standard input, answered on standard output.
void take_commands(vantor::shell::gtk::GtkShell& shell) {
  // The lock is taken after a line has arrived, not around the read. Held while getline blocks, it
  // would keep main from ever marking the end of the commands.
  std::string line;
  while (std::getline(std::cin, line)) {
    std::lock_guard lock(commands_mu);
    if (commands_ended) return;
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "panel-file" || verb == "panel-folder") {
      const bool file = verb == "panel-file";
      // The list grows only under the lock and before the end is marked, so main can walk it later
      // without locking. The flag is copied because the thread outlives this pass of the loop; the
      // shell is held by reference and must outlive the thread.
      pickers.emplace_back([&shell, file] { say(panel_text(vantor::shell::wait_for_panel(shell, file))); });
    } else if (verb == "panel-main") {
      (void)shell.run_on_main([&shell] { say(panel_text(vantor::shell::wait_for_panel(shell, true))); });
    } else if (verb == "panel-start") {
      // The main loop's own form, as the path picker command uses it.
      (void)shell.run_on_main([&shell] {
        // Only starts the picker; the line is printed by the callback when the answer comes, so
        // the main loop is not kept waiting here.
        shell.start_panel(true, [](const vantor::shell::PanelResult& result) { say(panel_text(result)); });
      });
    } else if (verb == "size") {
      // A missing or unreadable number leaves 0, so "size 800" asks for 800 by 0 and the shell's
      // own answer is printed.
      int w = 0;
      int h = 0;
      words >> w >> h;
      (void)shell.run_on_main([&shell, w, h] {
        // Both the call and its line happen on the main loop; sizes are captured by value because
        // the locals are gone by then.
        auto done = shell.set_size(w, h);
        say(done ? "size ok" : "size error " + done.error().message());
      });
    } else if (verb == "drag") {
      (void)shell.run_on_main([&shell] {
        auto done = shell.start_dragging();
        say(done ? "drag ok" : "drag error " + done.error().message());
      });
    } else if (verb == "center") {
      (void)shell.run_on_main([&shell] {
        auto done = shell.center();
        say(done ? "center ok" : "center error " + done.error().message());
      });
    } else if (verb == "off-main") {
      // Called straight from this thread, unlike "size", to show what the shell answers away from
      // the main loop. Moving it into run_on_main would defeat the check.
      auto done = shell.set_size(1000, 700);
      say(done ? "off-main ok" : "off-main error " + done.error().message());
    } else if (verb == "hide") {
      // The call is made from this thread, but the line is sent through the main loop, so it shows
      // that the loop has got round to work queued after the call.
      shell.hide_main_window();
      (void)shell.run_on_main([] { say("hidden"); });
    } else if (verb == "show") {
      shell.show_main_window();
      (void)shell.run_on_main([] { say("shown"); });
    } else if (verb == "quit") {
      // The tray's quit item passes 0 instead, so the two ways of ending can be told apart.
      shell.exit(3);
    }
  }
}

}  // namespace

// Returns 2 when the driver cannot start, with the reason on standard error if the backend was at
// fault; otherwise returns the code that run gives back.
int main(int argc, char** argv) {
  vantor::shell::gtk::Config config;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--script-delivery") config.force_script_delivery = true;
  }
  std::array<char, 4096> exe{};
  // The call does not terminate the text, so the returned length decides where the path ends.
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return 2;
  const std::string program(exe.data(), static_cast<std::size_t>(n));
  auto create = vantor::shell::load_gtk_backend(program);
  if (!create) {
    std::fprintf(stderr, "driver: %s\n", create.error().full_text().c_str());
    return 2;
  }

  // Loop, notifier and host are handed over as plain pointers. They are declared before the shell
  // so that they are destroyed after it; keep that order.
  vantor::shell::glib::MainLoop loop;
  vantor::shell::glib::Notifier notifier("Vantor");
  EchoHost host;
  config.serve = serve;
  config.host = &host;
  config.loop = &loop;
  config.notifier = &notifier;
  config.on_close_request = [](std::string_view label) { return label == "main"; };
  config.window_icon = window_icon();
  // For a program /a/bin/driver the parent is /a/bin, so the icons are looked for under /a/share
  // beside it.
  config.tray_icon_dir = orlo::pathx::join(std::string(*orlo::pathx::parent(program)), "../share/vantor/icons");
  std::string error;
  // The entry point returns a bare pointer that this owner takes over. Null means no backend, with
  // the reason in error.
  std::unique_ptr<vantor::shell::gtk::GtkShell> shell(create->create(&config, &error));
  if (shell == nullptr) {
    std::fprintf(stderr, "driver: %s\n", error.c_str());
    return 2;
  }
  vantor::shell::TrayDefinition tray;
  tray.id = std::string(vantor::shell::kTrayId);
  tray.tooltip = "Vantor";
  tray.menu = {{"open_main", "Open Vantor"}, {"quit_app", "Quit Vantor"}};
  // Captures the shell by reference, which holds because the owner stays in scope until main
  // returns.
  tray.on_menu = [&](std::string_view id) {
    if (id == "open_main") shell->show_main_window();
    if (id == "quit_app") shell->exit(0);
  };
  auto made = shell->create_tray(std::move(tray));
  // A failed tray is reported but does not stop the run, so the window checks still work without a
  // tray host.
  say(made ? "tray ok" : "tray error " + made.error().message());
  if (made) (void)shell->set_tray_visible(true);

  // Started before run, which keeps this thread until the shell exits. Detached because it may sit
  // in getline for good, with nothing to wake it for a join; the flag set below is what keeps it
  // off the shell afterwards.
  std::thread(take_commands, std::ref(*shell)).detach();
  const int code = shell->run();
  {
    // Waits for a command still in progress, then closes the door: a line read later finds the
    // flag and returns before touching the shell.
    std::lock_guard lock(commands_mu);
    commands_ended = true;
  }
  // Must follow the flag, so that no thread is added during the walk, and must come before the
  // shell is destroyed, as each picker uses it.
  for (std::thread& picker : pickers) picker.join();
  say(fmt::format("exit {}", code));
  return code;
}
