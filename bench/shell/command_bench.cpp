// Times the command layer for `make bench`. Prints "key: value" lines.
//
//   command-bench scan RUNS WORK VANTOR_CMD DEV_CACHE_BENCH HOME TEMP
//       The development-cache scan through the command tool (the layer over
//       the fake shell), from writing the request line to reading its answer
//       line, beside dev_cache_bench on the same home and TEMP, spawn to
//       exit, with the worker count the command's scan keeps (the options'
//       default). One warm-up of each, then RUNS of each, interleaved.
//   command-bench thinning RUNS WORK VANTOR_CMD HOME TEMP
//       The same scan with the scanner's records logged by the command
//       (VANTOR_BENCH_PROGRESS_LOG, bench builds only): every forwarded
//       "development-cache-scan:progress" checked against the throttle, and
//       counted against what the throttle may let through.
//   command-bench round-trips COUNT WARMUP BLOCK WORK VANTOR
//       Round trips on the loopback backend (VANTOR --backend=http, bench
//       build): config_read, a bare echo (/bench-echo) and a command that
//       does nothing on a one-thread worker, as config_read runs on one
//       (bench_noop), WARMUP then COUNT of each in sequence, interleaved in
//       blocks of BLOCK.
//
// Every program runs with a fresh home and runtime folder under WORK; the
// tool's home is HOME (--home), so nothing reaches the caller's.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "types/category.h"
#include "types/config.h"

namespace {

using namespace bench;
using nlohmann::json;

constexpr std::string_view kProgressEvent = R"({"event":"development-cache-scan:progress","payload":)";
constexpr std::string_view kPreparing = "准备扫描开发环境缓存";
constexpr std::string_view kComplete = "scan complete";
constexpr std::string_view kProgressLogVariable = "VANTOR_BENCH_PROGRESS_LOG";
// The throttle lets a record through when this long has passed since the
// last one it sent.
constexpr std::int64_t kThrottleNs = 250'000'000;

std::size_t to_count(const char* text, const char* what) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0 || text[0] == '-') {
    die(std::string(what) + " must be a positive number: " + text);
  }
  return static_cast<std::size_t>(v);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot write to the command tool: " + errno_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

double ms_between(double from, double to) { return (to - from) * 1000; }

// ---- the development-cache scan through the command tool ------------------------

struct Scan {
  std::string vantor_cmd;
  std::string home;
  std::string temp;
  std::string work;
};

// Every category, as the driver scans them (its options leave the list empty).
std::string scan_call(const std::string& home) {
  json categories = json::array();
  for (std::string_view name : orlo::serial::EnumNames<orlo::types::category::DevelopmentCacheCategory>::names) {
    categories.push_back(std::string(name));
  }
  json call = {{"id", 2},
               {"cmd", "development_cache_scan"},
               {"args", {{"request", {{"roots", json::array({home})}, {"categories", categories}}}}}};
  return call.dump() + "\n";
}

struct ScanRun {
  double ms = 0;               // request written -> answer read
  double sent_at = 0;          // when the request was written
  std::vector<json> progress;  // the forwarded progress payloads, in order
  json report;                 // the answer's report
};

ScanRun scan_through_tool(const Scan& s, const std::vector<std::string>& extra_env = {}) {
  Child child = spawn(
      {s.vantor_cmd, "--home", s.home, "--temp-root", s.temp, "--temp", s.temp}, s.work, kStdin | kStdout, extra_env);
  const double deadline = now_s() + kDeadlineSeconds;
  // The tool has built its state once it answers a first cheap call.
  write_all(child.in,
            R"({"id":1,"cmd":"scheduled_scan_history","args":{}})"
            "\n");
  for (;;) {
    auto line = next_out_line(child, deadline);
    if (!line) child_failed(child, "the command tool ended before its first answer");
    if (line->rfind(R"({"id":1,)", 0) == 0) break;
  }
  const std::string call = scan_call(s.home);
  ScanRun run;
  run.sent_at = now_s();
  write_all(child.in, call);
  std::vector<std::string> events;
  std::string answer;
  for (;;) {
    auto line = next_out_line(child, deadline);
    if (!line) child_failed(child, "the command tool ended before the scan's answer");
    if (line->rfind(R"({"id":2,)", 0) == 0) {
      run.ms = ms_between(run.sent_at, now_s());
      answer = std::move(*line);
      break;
    }
    if (line->rfind(kProgressEvent, 0) == 0) events.push_back(std::move(*line));
  }
  close(child.in);
  child.in = -1;
  // The rest of the output (nothing is owed) until the tool ends.
  while (next_out_line(child, deadline)) {
  }
  const int status = wait_exit(child, deadline);
  if (status != 0) child_failed(child, "the command tool exited with " + std::to_string(status));
  end(child);

  const json parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.value("ok", false)) {
    const std::string why = parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                                ? parsed["error"].get<std::string>()
                                : answer.substr(0, 300);
    die("development_cache_scan answered: " + why);
  }
  run.report = parsed["value"]["report"];
  for (const std::string& e : events) run.progress.push_back(json::parse(e)["payload"]);
  return run;
}

struct DriverRun {
  double ms = 0;
  std::string out;
};

DriverRun scan_with_driver(const Scan& s, const std::string& driver, std::size_t parallelism) {
  Child child = spawn({driver, s.home, s.temp, "--parallelism", std::to_string(parallelism)}, s.work, kNone);
  const int status = wait_exit(child, now_s() + kDeadlineSeconds);
  DriverRun run;
  run.ms = ms_between(child.spawned, now_s());
  if (status != 0) child_failed(child, "dev_cache_bench exited with " + std::to_string(status));
  run.out = read_text(child.dir + "/stdout.log").value_or("");
  end(child);
  return run;
}

// "key: value" of the driver's output.
std::string driver_field(const std::string& out, std::string_view key) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() + 1 && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return line.substr(key.size() + 2);
    }
  }
  return "?";
}

void print_spread(const std::string& key, const std::vector<double>& values) {
  print_list(key, values);
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  std::printf("%s_min: %.1f\n%s_max: %.1f\n", key.c_str(), *lo, key.c_str(), *hi);
}

int scan_command(std::size_t runs, const Scan& s, const std::string& driver) {
  const std::size_t parallelism = orlo::types::config::default_scan_worker_parallelism();
  // Warm-up: the page cache and the programs' own pages.
  (void)scan_with_driver(s, driver, parallelism);
  (void)scan_through_tool(s);
  std::vector<double> tool, drv;
  ScanRun last;
  DriverRun last_driver;
  for (std::size_t i = 0; i < runs; ++i) {
    // Alternate which goes first, so a drift of the machine favours neither.
    auto time_driver = [&] {
      last_driver = scan_with_driver(s, driver, parallelism);
      drv.push_back(last_driver.ms);
    };
    auto time_tool = [&] {
      last = scan_through_tool(s);
      tool.push_back(last.ms);
    };
    if (i % 2 == 0) {
      time_driver();
      time_tool();
    } else {
      time_tool();
      time_driver();
    }
  }
  std::printf("parallelism: %zu\n", parallelism);
  print_spread("tool_ms", tool);
  print_spread("driver_ms", drv);
  const json& r = last.report;
  std::printf("tool_items: %zu\n", r["items"].size());
  std::printf("tool_size_bytes: %llu\n", r["total_size_bytes"].get<unsigned long long>());
  std::printf("tool_failures: %llu\n", r["failed_path_count"].get<unsigned long long>());
  std::printf("tool_stopped: %s\n", r["cancelled"].get<bool>() || r["timed_out"].get<bool>() ? "yes" : "no");
  std::printf("driver_items: %s\n", driver_field(last_driver.out, "items").c_str());
  std::printf("driver_size_bytes: %s\n", driver_field(last_driver.out, "size_bytes").c_str());
  std::printf("driver_failures: %s\n", driver_field(last_driver.out, "failures").c_str());
  return 0;
}

// ---- thinning ------------------------------------------------------------------------

struct Progress {
  std::int64_t at_ns = 0;  // the throttle's monotonic instant (records only)
  unsigned percent = 0;
  std::uint64_t bytes = 0, files = 0, paths = 0, failed = 0, total = 0;
  std::string path;
  bool same_values(const Progress& o) const {
    return percent == o.percent && bytes == o.bytes && files == o.files && paths == o.paths && failed == o.failed &&
           total == o.total && path == o.path;
  }
};

Progress from_payload(const json& p) {
  Progress out;
  out.path = p.at("current_path").get<std::string>();
  out.percent = p.at("progress_percent").get<unsigned>();
  out.bytes = p.at("scanned_bytes").get<std::uint64_t>();
  out.files = p.at("scanned_file_count").get<std::uint64_t>();
  out.paths = p.at("scanned_path_count").get<std::uint64_t>();
  out.failed = p.at("failed_path_count").get<std::uint64_t>();
  out.total = p.at("total_path_count").get<std::uint64_t>();
  return out;
}

// The log's lines: "<ns> <percent> <bytes> <files> <paths> <failed> <total> <path as JSON>".
std::vector<Progress> read_records(const std::string& file) {
  std::vector<Progress> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Progress r;
    fields >> r.at_ns >> r.percent >> r.bytes >> r.files >> r.paths >> r.failed >> r.total;
    std::string rest;
    std::getline(fields, rest);
    const json path = json::parse(rest, nullptr, false);
    if (!fields.eof() && !fields) die("a line of the progress log does not read: " + line);
    if (!path.is_string()) die("a line of the progress log has no path: " + line);
    r.path = path.get<std::string>();
    records.push_back(std::move(r));
  }
  return records;
}

struct Thinning {
  std::size_t records = 0;
  std::size_t forwarded = 0;  // every progress event, the opening and closing ones too
  std::size_t changes = 0;    // percentage changes along the records
  std::size_t above_99 = 0;
  std::size_t windows = 0;  // started 250 ms of the scan
  std::size_t bound = 0;
  std::size_t unexplained = 0;  // forwarded, but matching no record
  std::size_t breaking = 0;     // forwarded against the throttle's rule
  bool framed = false;          // opened with the preparing text, closed with "scan complete"
  std::uint64_t duration_ms = 0;
  std::vector<std::string> notes;
};

// Checks the scanner's forwarded records against the throttle: a record
// goes out when nothing went out yet, above 99 %, at another percentage than
// the last one sent, or 250 ms or more after it (a time before it counts as
// no time).
Thinning check_thinning(const std::vector<Progress>& records, const std::vector<Progress>& events,
                        std::uint64_t duration_ms) {
  Thinning t;
  t.records = records.size();
  t.forwarded = events.size();
  t.duration_ms = duration_ms;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && records[i].percent != records[i - 1].percent) ++t.changes;
    if (records[i].percent > 99) ++t.above_99;
  }
  t.windows = static_cast<std::size_t>((duration_ms + 249) / 250);
  t.bound = 3 + t.changes + t.above_99 + t.windows;
  t.framed = events.size() >= 2 && events.front().path == kPreparing && events.front().percent == 0 &&
             events.back().path == kComplete && events.back().percent == 100;
  if (!t.framed) t.notes.push_back("the events are not framed by the preparing and the complete progress");

  // Each scanner event is the record of equal values the throttle took: the
  // first unused one after the last match (the log holds the records in the
  // order the throttle judged them), else any unused one.
  std::vector<bool> used(records.size(), false);
  std::optional<std::size_t> previous;
  const std::size_t first = t.framed ? 1 : 0;
  const std::size_t last = t.framed ? events.size() - 1 : events.size();
  for (std::size_t e = first; e < last; ++e) {
    std::optional<std::size_t> match;
    const std::size_t from = previous ? *previous + 1 : 0;
    for (std::size_t pass = 0; pass < 2 && !match; ++pass) {
      for (std::size_t i = pass == 0 ? from : 0; i < records.size(); ++i) {
        if (!used[i] && records[i].same_values(events[e])) {
          match = i;
          break;
        }
      }
    }
    if (!match) {
      ++t.unexplained;
      if (t.notes.size() < 5) t.notes.push_back("event " + std::to_string(e) + " matches no record");
      continue;
    }
    used[*match] = true;
    const Progress& r = records[*match];
    bool allowed = !previous;
    if (previous) {
      const Progress& sent = records[*previous];
      const std::int64_t waited = std::max<std::int64_t>(0, r.at_ns - sent.at_ns);
      allowed = r.percent > 99 || r.percent != sent.percent || waited >= kThrottleNs;
      if (!allowed && t.notes.size() < 5) {
        t.notes.push_back("event " + std::to_string(e) + " at " + std::to_string(r.percent) + " % only " +
                          std::to_string(waited / 1'000'000) + " ms after the last one sent");
      }
    }
    if (!allowed) ++t.breaking;
    previous = match;
  }
  return t;
}

bool passed(const Thinning& t) { return t.framed && t.unexplained == 0 && t.breaking == 0 && t.forwarded <= t.bound; }

// The checker on the throttle's own cases, before it judges a scan: 5 %
// three times within 100 ms, 5 % 300 ms after the first, 6 % at once, 100 %
// twice. A checker that passes anything fails here.
void check_the_checker() {
  auto at = [](std::int64_t ms, unsigned percent) {
    Progress p;
    p.at_ns = ms * 1'000'000;
    p.percent = percent;
    p.path = "/p";
    p.paths = static_cast<std::uint64_t>(ms);
    return p;
  };
  auto framed = [](std::vector<Progress> middle) {
    Progress open;
    open.path = std::string(kPreparing);
    Progress close;
    close.path = std::string(kComplete);
    close.percent = 100;
    middle.insert(middle.begin(), open);
    middle.push_back(close);
    return middle;
  };
  const std::vector<Progress> records = {
      at(0, 5), at(40, 5), at(90, 5), at(300, 5), at(301, 6), at(302, 100), at(303, 100)};
  const Thinning good =
      check_thinning(records, framed({at(0, 5), at(300, 5), at(301, 6), at(302, 100), at(303, 100)}), 400);
  const Thinning early = check_thinning(records, framed({at(0, 5), at(40, 5)}), 400);
  const Thinning foreign = check_thinning(records, framed({at(0, 5), at(7, 9)}), 400);
  if (!passed(good) || early.breaking != 1 || foreign.unexplained != 1) {
    die("the thinning check misjudges the throttle's own cases");
  }
}

int thinning_command(std::size_t runs, const Scan& s) {
  check_the_checker();
  bool all = true;
  for (std::size_t i = 0; i < runs; ++i) {
    const std::string log = s.work + "/progress-" + std::to_string(getpid()) + "-" + std::to_string(i) + ".log";
    std::remove(log.c_str());
    const ScanRun run = scan_through_tool(s, {std::string(kProgressLogVariable) + "=" + log});
    const std::vector<Progress> records = read_records(log);
    std::remove(log.c_str());
    if (records.empty()) {
      die("the command logged no progress record: a tool of a bench build logs them to " +
          std::string(kProgressLogVariable));
    }
    std::vector<Progress> events;
    for (const json& p : run.progress) events.push_back(from_payload(p));
    const Thinning t = check_thinning(records, events, run.report["duration_ms"].get<std::uint64_t>());
    const bool ok = passed(t);
    all = all && ok;
    std::printf("run_%zu: records %zu forwarded %zu changes %zu above_99 %zu duration_ms %llu windows %zu bound %zu "
                "unexplained %zu breaking %zu framed %s %s\n",
                i + 1,
                t.records,
                t.forwarded,
                t.changes,
                t.above_99,
                static_cast<unsigned long long>(t.duration_ms),
                t.windows,
                t.bound,
                t.unexplained,
                t.breaking,
                t.framed ? "yes" : "no",
                ok ? "PASS" : "FAIL");
    for (const std::string& n : t.notes) std::printf("run_%zu_note: %s\n", i + 1, n.c_str());
  }
  std::printf("thinning: %s\n", all ? "PASS" : "FAIL");
  return 0;
}

// ---- round trips on the loopback backend ----------------------------------------------

struct Kind {
  std::string name;
  Socket* socket;
  // The frame of call `id`; whether a frame is its answer (other frames,
  // events, are skipped); the check of that answer, which ends the bench.
  std::function<std::string(std::uint64_t)> frame;
  std::function<bool(const std::string&, std::uint64_t)> is_answer;
  std::function<void(const std::string&, std::uint64_t)> check;
  std::vector<double> us;
};

bool has_id(const std::string& text, std::uint64_t id) {
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  return text.rfind(prefix, 0) == 0;
}

double round_trip(Kind& kind, Child& child, std::uint64_t id) {
  const std::string frame = kind.frame(id);
  const double sent = now_s();
  kind.socket->send_text(frame);
  const double deadline = sent + kDeadlineSeconds;
  for (;;) {
    auto text = kind.socket->next_text(deadline);
    if (!text) child_failed(child, "no answer to " + kind.name);
    if (!kind.is_answer(*text, id)) continue;
    const double at = now_s();
    kind.check(*text, id);
    return (at - sent) * 1e6;
  }
}

int round_trips_command(std::size_t count, std::size_t warmup, std::size_t block, const std::string& work,
                        const std::string& vantor) {
  Child child = spawn({vantor, "--backend=http"}, work, kNone);
  const LaunchUrl url = wait_launch_url(child);
  Socket bridge(url, child, "/bridge");
  Socket echo(url, child, "/bench-echo");
  auto call = [](std::string_view cmd) {
    return [cmd](std::uint64_t id) {
      return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":{}}";
    };
  };
  auto refused = [&](const std::string& what) {
    end(child);
    die(what);
  };
  // A command on the bridge, whose answer must hold `expected`; anything
  // else (a failure such as "<name>: not available") ends the bench.
  auto command = [&](std::string name, std::string_view cmd, std::string expected) {
    auto check = [&refused, name, expected = std::move(expected)](const std::string& text, std::uint64_t) {
      if (text.find(expected) != std::string::npos) return;
      const json answer = json::parse(text, nullptr, false);
      const bool error = answer.is_object() && answer.contains("error");
      refused(name + " answered: " + (error ? answer["error"].dump() : text.substr(0, 300)));
    };
    return Kind{std::move(name), &bridge, call(cmd), has_id, std::move(check), {}};
  };
  std::vector<Kind> kinds;
  kinds.push_back(command("config_read", "config_read", ",\"ok\":true,"));
  kinds.push_back({"echo",
                   &echo,
                   call("config_read"),
                   // The echo sends nothing else: every frame is the one sent back.
                   [](const std::string&, std::uint64_t) { return true; },
                   [&](const std::string& text, std::uint64_t id) {
                     if (text != kinds[1].frame(id)) refused("/bench-echo sent back another frame: " + text);
                   },
                   {}});
  // Only a bench build knows bench_noop.
  kinds.push_back(command("noop", "bench_noop", ",\"ok\":true,\"value\":null}"));

  std::uint64_t id = 0;
  std::size_t config_answer_bytes = 0;
  auto run_blocks = [&](std::size_t per_kind, bool keep) {
    for (std::size_t done = 0, b = 0; done < per_kind; done += block, ++b) {
      const std::size_t n = std::min(block, per_kind - done);
      // Each block of calls starts with another kind, so no kind always
      // follows the same one.
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        Kind& kind = kinds[(b + k) % kinds.size()];
        for (std::size_t i = 0; i < n; ++i) {
          ++id;
          const double us = round_trip(kind, child, id);
          if (keep) kind.us.push_back(us);
        }
      }
    }
  };
  run_blocks(warmup, false);
  run_blocks(count, true);
  {
    // One more config_read for the size of its answer.
    ++id;
    bridge.send_text(kinds[0].frame(id));
    for (;;) {
      auto text = bridge.next_text(now_s() + kDeadlineSeconds);
      if (!text) child_failed(child, "no answer to config_read");
      if (has_id(*text, id)) {
        config_answer_bytes = text->size();
        break;
      }
    }
  }
  end(child);
  std::printf("count: %zu\nwarmup: %zu\nblock: %zu\n", count, warmup, block);
  std::printf("config_read_answer_bytes: %zu\n", config_answer_bytes);
  for (const Kind& kind : kinds) {
    std::printf("%s_us_median: %.1f\n", kind.name.c_str(), median(kind.us));
    std::printf("%s_us_p99: %.1f\n", kind.name.c_str(), percentile(kind.us, 0.99));
    std::printf("%s_us_min: %.1f\n", kind.name.c_str(), *std::min_element(kind.us.begin(), kind.us.end()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv, argv + argc);
  const std::string_view what = a.size() > 1 ? std::string_view(a[1]) : "";
  if (what == "scan" && a.size() == 8) {
    return scan_command(to_count(argv[2], "RUNS"), Scan{a[4], a[6], a[7], a[3]}, a[5]);
  }
  if (what == "thinning" && a.size() == 7) {
    return thinning_command(to_count(argv[2], "RUNS"), Scan{a[4], a[5], a[6], a[3]});
  }
  if (what == "round-trips" && a.size() == 7) {
    const std::size_t count = to_count(argv[2], "COUNT");
    return round_trips_command(count, to_count(argv[3], "WARMUP"), to_count(argv[4], "BLOCK"), a[5], a[6]);
  }
  std::fprintf(stderr,
               "usage: command-bench scan RUNS WORK VANTOR_CMD DEV_CACHE_BENCH HOME TEMP\n"
               "       command-bench thinning RUNS WORK VANTOR_CMD HOME TEMP\n"
               "       command-bench round-trips COUNT WARMUP BLOCK WORK VANTOR\n");
  return 2;
}
