// Times and weighs the program against its references for `make bench`:
// start-up to the page's first answer, idle cost and memory, for the
// loopback backend and for the window. Every spawn gets a fresh home and
// runtime folder under WORK and runs in a process group of its own, which is
// ended (SIGTERM, then SIGKILL) once measured. Prints "key: value" lines.
//
//   shell-bench loopback-start RUNS WORK VANTOR SHELL_REF
//   shell-bench loopback-idle SECONDS WORK VANTOR SHELL_REF
//   shell-bench window-start RUNS WORK VANTOR HELLO PAGE_DIR
//   shell-bench window-idle RUNS SECONDS WORK VANTOR HELLO PAGE_DIR
//   shell-bench window-results RUNS WORK VANTOR HELLO PAGE_DIR HOME TEMP X Y
//       VANTOR (a tree embedding the page) on HOME, whose settings the
//       caller wrote, with TMPDIR TEMP: an xdotool click at (X, Y) of its
//       window, once it has gone quiet, starts the scan; once
//       HOME/.van-tor/scan-history.json holds the scan and the results have
//       had their reveal, the PSS of its process tree, beside the hello
//       window's once it has loaded and gone quiet.
//
// Runs of the program and of its reference alternate. The window commands
// need a display (scripts/bench runs them under xvfb-run).
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr std::string_view kHistoryCall = R"({"id":1,"cmd":"scheduled_scan_history","args":{}})";
constexpr std::string_view kHistoryAnswer = R"({"id":1,"ok":true,"value":{"entries":[]}})";
constexpr std::string_view kHistoryJson = R"({"entries":[]})";
constexpr std::string_view kFirstAnswerMark = "vantor-bench first-answer ";
constexpr std::string_view kHelloLoadedMark = "hello-bench loaded ";

// ---- the process tree ----------------------------------------------------------

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", ec)) {
      std::istringstream children(read_text(task.path().string() + "/children").value_or(""));
      for (long pid; children >> pid;) tree.push_back(static_cast<pid_t>(pid));
    }
  }
  return tree;
}

struct Usage {
  double cpu_ms = 0;
  long long voluntary = 0;
  std::size_t processes = 0;
};

// utime+stime of each process, voluntary switches of each thread.
struct Sample {
  std::map<pid_t, long long> ticks;
  std::map<std::pair<pid_t, pid_t>, long long> voluntary;
};

Sample sample(pid_t root) {
  Sample s;
  for (pid_t pid : process_tree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_text(dir + "/stat");
    if (!stat) continue;
    // The fields after the name, which may hold spaces and parentheses.
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    s.ticks[pid] = utime + stime;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
      std::istringstream status(read_text(task.path().string() + "/status").value_or(""));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
          const auto tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
          s.voluntary[{pid, tid}] = std::atoll(line.c_str() + 24);
        }
      }
    }
  }
  return s;
}

Usage usage_between(const Sample& before, const Sample& after) {
  Usage u;
  long long ticks = 0;
  for (const auto& [pid, t] : after.ticks) {
    auto was = before.ticks.find(pid);
    ticks += t - (was == before.ticks.end() ? 0 : was->second);
  }
  for (const auto& [key, v] : after.voluntary) {
    auto was = before.voluntary.find(key);
    u.voluntary += v - (was == before.voluntary.end() ? 0 : was->second);
  }
  u.cpu_ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  u.processes = after.ticks.size();
  return u;
}

long long status_kib(pid_t pid, std::string_view key, const std::string& file) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/" + file).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.substr(0, key.size()) == key) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

long long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:", "status"); }

long long pss_tree_kib(pid_t root) {
  long long sum = 0;
  for (pid_t pid : process_tree(root)) {
    const long long pss = status_kib(pid, "Pss:", "smaps_rollup");
    if (pss > 0) sum += pss;
  }
  return sum;
}

// Libraries of a toolkit mapped into the process.
std::string toolkit_libraries(pid_t pid) {
  std::set<std::string> found;
  std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    for (std::string_view toolkit : {"libgtk-",
                                     "libgdk-",
                                     "libwebkit2gtk",
                                     "libwebkitgtk",
                                     "libjavascriptcoregtk",
                                     "libayatana-appindicator",
                                     "libappindicator",
                                     "libayatana-indicator",
                                     "libdbusmenu-gtk"}) {
      if (name.rfind(toolkit, 0) == 0) found.insert(name);
    }
  }
  std::string list;
  for (const std::string& name : found) list += (list.empty() ? "" : " ") + name;
  return list.empty() ? "none" : list;
}

// ---- the loopback page -----------------------------------------------------------

// The history answer to the page's first call, after any events.
double await_history_answer(Socket& socket, Child& child) {
  socket.send_text(kHistoryCall);
  const double deadline = now_s() + kDeadlineSeconds;
  for (;;) {
    auto text = socket.next_text(deadline);
    const double at = now_s();
    if (!text) child_failed(child, "no answer to the history call");
    if (text->rfind("{\"id\":", 0) != 0) continue;
    if (*text != kHistoryAnswer) child_failed(child, "unexpected answer: " + *text);
    return at;
  }
}

// ---- the measures ------------------------------------------------------------------

double ms_since(const Child& child, double at) { return (at - child.spawned) * 1000; }

// Seconds of a "<mark><monotonic seconds>" line.
double stamp_of(const std::string& line, std::string_view mark) { return std::atof(line.c_str() + mark.size()); }

double loopback_start(const std::string& work, const std::string& vantor) {
  Child child = spawn({vantor, "--backend=http"}, work, kNone);
  Socket socket(wait_launch_url(child), child);
  const double at = await_history_answer(socket, child);
  end(child);
  return ms_since(child, at);
}

// The reference's one line; the child is left running with `stay`.
double ref_start(Child& child) {
  auto [line, at] = wait_line(child, child.out, child.out_buf, "");
  if (line != kHistoryJson) child_failed(child, "shell-ref printed " + line);
  return ms_since(child, at);
}

struct Window {
  Child child;
  double started_ms = 0;  // spawn -> the mark
};

Window open_window(const std::string& work, const std::vector<std::string>& args, bool ours,
                   std::vector<std::string> env = {}) {
  Window w;
  if (ours) env.emplace_back("VANTOR_BENCH_FIRST_ANSWER=1");
  w.child = spawn(args, work, kStderr, env);
  const std::string_view mark = ours ? kFirstAnswerMark : kHelloLoadedMark;
  auto [line, read_at] = wait_line(w.child, w.child.err, w.child.err_buf, mark);
  (void)read_at;
  w.started_ms = (stamp_of(line, mark) - w.child.spawned) * 1000;
  drain(w.child.err, w.child.dir + "/stderr.log");
  return w;
}

int to_int(const char* text, const char* what) {
  const int v = std::atoi(text);
  if (v <= 0) die(std::string(what) + " must be a positive number: " + text);
  return v;
}

int loopback_start_command(int runs, const std::string& work, const std::string& vantor, const std::string& ref) {
  std::vector<double> ours, refs;
  for (int i = 0; i < runs; ++i) {
    Child r = spawn({ref}, work, kStdout);
    refs.push_back(ref_start(r));
    end(r);
    ours.push_back(loopback_start(work, vantor));
  }
  print_list("ref_ms", refs);
  print_list("ours_ms", ours);
  return 0;
}

int loopback_idle_command(int seconds, const std::string& work, const std::string& vantor, const std::string& ref) {
  Child child = spawn({vantor, "--backend=http"}, work, kNone);
  Socket socket(wait_launch_url(child), child);
  (void)await_history_answer(socket, child);
  // The disk monitor's first pass ran before the loop took the call.
  const Sample before = sample(child.pid);
  const double deadline = now_s() + seconds;
  while (now_s() < deadline) (void)socket.next_text(deadline);
  const Usage used = usage_between(before, sample(child.pid));
  std::printf("idle_seconds: %d\n", seconds);
  std::printf("ours_cpu_ms: %.1f\n", used.cpu_ms);
  std::printf("ours_voluntary_switches: %lld\n", used.voluntary);
  std::printf("ours_processes: %zu\n", used.processes);
  std::printf("ours_rss_kib: %lld\n", rss_kib(child.pid));
  std::printf("toolkit_libraries: %s\n", toolkit_libraries(child.pid).c_str());
  end(child);

  Child r = spawn({ref, "--stay"}, work, kStdout);
  (void)ref_start(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("ref_rss_kib: %lld\n", rss_kib(r.pid));
  end(r);
  return 0;
}

int window_start_command(int runs, const std::string& work, const std::vector<std::string>& ours_args,
                         const std::vector<std::string>& hello_args) {
  std::vector<double> ours, refs;
  for (int i = 0; i < runs; ++i) {
    Window h = open_window(work, hello_args, false);
    refs.push_back(h.started_ms);
    end(h.child);
    Window w = open_window(work, ours_args, true);
    ours.push_back(w.started_ms);
    end(w.child);
  }
  print_list("ref_ms", refs);
  print_list("ours_ms", ours);
  return 0;
}

int window_idle_command(int runs, int seconds, const std::string& work, const std::vector<std::string>& ours_args,
                        const std::vector<std::string>& hello_args) {
  std::map<std::string, std::vector<double>> figures;
  for (int i = 0; i < runs; ++i) {
    for (bool ours : {false, true}) {
      Window w = open_window(work, ours ? ours_args : hello_args, ours);
      const Sample before = sample(w.child.pid);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const Usage used = usage_between(before, sample(w.child.pid));
      const std::string who = ours ? "ours" : "ref";
      figures[who + "_cpu_ms"].push_back(used.cpu_ms);
      figures[who + "_voluntary_switches"].push_back(static_cast<double>(used.voluntary));
      figures[who + "_processes"].push_back(static_cast<double>(used.processes));
      figures[who + "_pss_kib"].push_back(static_cast<double>(pss_tree_kib(w.child.pid)));
      end(w.child);
    }
  }
  std::printf("idle_seconds: %d\n", seconds);
  for (const auto& [key, values] : figures)
    print_list(key, values, key.find("cpu") != std::string::npos ? "%.1f" : "%.0f");
  return 0;
}

// The first executable `name` on PATH.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  die(name + " is not on PATH");
}

// The results are revealed no sooner than 1,800 ms after the scan started.
constexpr auto kRevealed = std::chrono::seconds(2);
constexpr double kScanDeadlineSeconds = 300;

// Waits until the process tree has been quiet for a quarter of a second: the
// page has drawn its home view and read the settings and the access state
// its start button waits for (they come after the first answer).
void wait_quiet(const Child& child) {
  constexpr double kQuietCpuMs = 20;
  const double deadline = now_s() + kDeadlineSeconds;
  for (Sample before = sample(child.pid);;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Sample after = sample(child.pid);
    if (usage_between(before, after).cpu_ms <= kQuietCpuMs) return;
    if (now_s() > deadline) child_failed(child, "the window never went quiet");
    before = std::move(after);
  }
}

// Seconds from the click to the scan's entry in the history.
double scan_by_click(const Window& w, const std::string& work, const std::string& xdotool, const std::string& history,
                     const std::string& x, const std::string& y) {
  Child click = spawn({xdotool,
                       "search",
                       "--sync",
                       "--onlyvisible",
                       "--name",
                       "^Vantor$",
                       "mousemove",
                       "--window",
                       "%1",
                       x,
                       y,
                       "click",
                       "1"},
                      work,
                      kNone);
  const double clicked = now_s();
  if (wait_exit(click, clicked + kDeadlineSeconds) != 0) child_failed(click, "xdotool could not click the window");
  end(click);
  const double deadline = now_s() + kScanDeadlineSeconds;
  // The history is replaced whole, so a file that names the scan is complete.
  while (read_text(history).value_or("").find("\"ManualDevelopmentCacheScan\"") == std::string::npos) {
    if (!alive(w.child.pid)) child_failed(w.child, "the program ended during the scan");
    if (now_s() > deadline) child_failed(w.child, "no scan in " + history + " after the click at " + x + "," + y);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return now_s() - clicked;
}

int window_results_command(int runs, const std::string& work, const std::string& vantor,
                           const std::vector<std::string>& hello_args, const std::string& home, const std::string& temp,
                           const std::string& x, const std::string& y) {
  const std::string xdotool = on_path("xdotool");
  const std::string history = home + "/.van-tor/scan-history.json";
  std::vector<double> ours, refs, scans;
  for (int i = 0; i < runs; ++i) {
    Window h = open_window(work, hello_args, false);
    wait_quiet(h.child);
    refs.push_back(static_cast<double>(pss_tree_kib(h.child.pid)));
    end(h.child);

    std::error_code ec;
    fs::remove(history, ec);
    Window w = open_window(work, {vantor}, true, {"HOME=" + home, "TMPDIR=" + temp});
    wait_quiet(w.child);
    scans.push_back(scan_by_click(w, work, xdotool, history, x, y));
    std::this_thread::sleep_for(kRevealed);
    ours.push_back(static_cast<double>(pss_tree_kib(w.child.pid)));
    end(w.child);
  }
  print_list("scan_s", scans, "%.2f");
  print_list("ref_pss_kib", refs, "%.0f");
  print_list("ours_pss_kib", ours, "%.0f");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv, argv + argc);
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "loopback-start" && argc == 6) {
    return loopback_start_command(to_int(argv[2], "RUNS"), a[3], a[4], a[5]);
  }
  if (cmd == "loopback-idle" && argc == 6) {
    return loopback_idle_command(to_int(argv[2], "SECONDS"), a[3], a[4], a[5]);
  }
  if (cmd == "window-start" && argc == 7) {
    return window_start_command(to_int(argv[2], "RUNS"), a[3], {a[4]}, {a[5], a[6]});
  }
  if (cmd == "window-idle" && argc == 8) {
    return window_idle_command(to_int(argv[2], "RUNS"), to_int(argv[3], "SECONDS"), a[4], {a[5]}, {a[6], a[7]});
  }
  if (cmd == "window-results" && argc == 11) {
    return window_results_command(to_int(argv[2], "RUNS"), a[3], a[4], {a[5], a[6]}, a[7], a[8], a[9], a[10]);
  }
  std::fprintf(stderr,
               "usage: shell-bench loopback-start RUNS WORK VANTOR SHELL_REF\n"
               "       shell-bench loopback-idle SECONDS WORK VANTOR SHELL_REF\n"
               "       shell-bench window-start RUNS WORK VANTOR HELLO PAGE_DIR\n"
               "       shell-bench window-idle RUNS SECONDS WORK VANTOR HELLO PAGE_DIR\n"
               "       shell-bench window-results RUNS WORK VANTOR HELLO PAGE_DIR HOME TEMP X Y\n");
  return 2;
}
