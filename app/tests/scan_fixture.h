#pragma once

// What the scan command suites share: a command harness whose engine reads
// the fake shell's clocks (so reports carry scripted times), a command clock
// on which a scan "takes" 1.5 s, the history as recorded, and the lines the
// page receives, built from records.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/service.h"
#include "command/context.h"
#include "command/events.h"
#include "command_fixture.h"
#include "history.h"
#include "serial/json.h"
#include "shell/fake.h"
#include "support.h"

namespace vantor::testing {

using Lines = std::vector<std::string>;

struct ScanHarness : CommandHarness {
  ScanHarness() {
    engine_clocks(fake.seams().clocks);
    change_settings(*state, [](auto& c) { c.ui.locale_mode = "en-US"; });
    const auto start = fake.steady_now();
    auto reads = std::make_shared<std::atomic<int>>(0);
    seams.clocks.steady = [start, reads] {
      return start + (reads->fetch_add(1) == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1500));
    };
  }

  // Rebuilds the engine service of this home on `clocks`.
  void engine_clocks(orlo::platform::Clocks clocks) {
    auto env = home.env();
    env.clocks = std::move(clocks);
    auto built = orlo::analyzer::service::OrloService::create(std::move(env));
    ASSERT_TRUE(built.ok()) << built.error().full_text();
    auto guard = AppStateAccess::service(*state).lock();
    ASSERT_TRUE(guard.ok());
    **guard = std::move(built).value();
  }

  // The engine's steady clock moves 301 s at every reading, so a scan is past
  // its 300-second limit at its first check.
  void engine_past_time_limit() {
    auto clocks = fake.seams().clocks;
    auto reads = std::make_shared<std::atomic<int>>(0);
    clocks.steady = [start = fake.steady_now(), reads] {
      return start + std::chrono::seconds(301) * reads->fetch_add(1);
    };
    engine_clocks(std::move(clocks));
  }

  void settings(const std::function<void(orlo::types::config::AppConfig&)>& edit) { change_settings(*state, edit); }

  std::vector<history::Entry> recorded() { return state->scheduled_scan_history().value().entries; }

  // An answer with the events the page had received when it came.
  struct Seen {
    command::Answer answer;
    Lines events;
  };
  Seen run_seen(std::string_view cmd, std::string_view args) {
    auto answered = std::make_shared<std::promise<Seen>>();
    layer().accept(bridge::Call{std::string(cmd),
                                orlo::types::command::Payload::json(nlohmann::json::parse(args)),
                                bridge::Reply::to([this, answered](const orlo::Result<std::string>& answer) {
                                  answered->set_value(Seen{answer, events()});
                                })});
    auto seen = answered->get_future();
    if (seen.wait_for(kCommandHang) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Seen{orlo::Error::message("no answer"), {}};
    }
    return seen.get();
  }

  bool flags_down() const {
    return !AppStateAccess::scan_running(*state).load() && !AppStateAccess::scan_cancel_requested(*state).load() &&
           !AppStateAccess::development_scan_cancel_requested(*state).load();
  }
};

// The log line of an event carrying `payload` as compact JSON.
template <class T>
std::string event_line(std::string_view name, const T& payload) {
  return fmt::format("emit {} {}", name, orlo::serial::to_json(payload).value());
}

inline std::string history_line(const std::vector<history::Entry>& entries) {
  return event_line(command::events::kHistoryUpdated.name,
                    orlo::types::command::ScheduledScanHistoryListCommandResponse{entries});
}

// The events with each run of progress records the engine sent collapsed
// into one "emit <progress> …" line: a line of `progress` is the command's
// own when its text begins with one of `own`.
inline Lines story(const Lines& events, std::string_view progress, std::initializer_list<std::string_view> own) {
  const std::string prefix = fmt::format("emit {} {{\"current_path\":\"", progress);
  const std::string marker = fmt::format("emit {} …", progress);
  Lines out;
  for (const auto& line : events) {
    const bool engine = line.starts_with(prefix) && std::none_of(own.begin(), own.end(), [&](std::string_view text) {
                          return std::string_view(line).substr(prefix.size()).starts_with(text);
                        });
    if (!engine) {
      out.push_back(line);
    } else if (out.empty() || out.back() != marker) {
      out.push_back(marker);
    }
  }
  return out;
}

// The record under the answer's one key ({"report": …} or {"result": …}).
inline std::string inner_record(const std::string& answer) {
  const auto colon = answer.find(':');
  if (colon == std::string::npos || answer.size() < colon + 2) return {};
  return answer.substr(colon + 1, answer.size() - colon - 2);
}

// A shell that hands everything to the fake, calling `before_emit` first with
// each event's name and payload (on the emitting thread).
class TappedShell final : public shell::Shell {
 public:
  TappedShell(shell::FakeShell& fake, std::function<void(std::string_view, const std::string&)> before_emit)
      : fake_(fake), before_emit_(std::move(before_emit)) {}

  orlo::Result<void> emit(std::string_view name, std::string payload) override {
    before_emit_(name, payload);
    return fake_.emit(name, std::move(payload));
  }
  orlo::Result<void> notify(std::string title, std::string body) override {
    return fake_.notify(std::move(title), std::move(body));
  }
  orlo::Result<void> create_tray(shell::TrayDefinition tray) override { return fake_.create_tray(std::move(tray)); }
  orlo::Result<void> set_tray_visible(bool visible) override { return fake_.set_tray_visible(visible); }
  bool tray_icon_shown() const override { return fake_.tray_icon_shown(); }
  void show_main_window() override { fake_.show_main_window(); }
  void hide_main_window() override { fake_.hide_main_window(); }
  orlo::Result<void> run_on_main(std::function<void()> fn) override { return fake_.run_on_main(std::move(fn)); }
  bool is_main_thread() const override { return fake_.is_main_thread(); }
  shell::PanelResult open_panel(bool choose_file) override { return fake_.open_panel(choose_file); }
  void start_panel(bool choose_file, std::function<void(shell::PanelResult)> done) override {
    fake_.start_panel(choose_file, std::move(done));
  }
  void exit(int code) override { fake_.exit(code); }
  void restart() override { fake_.restart(); }

 private:
  shell::FakeShell& fake_;
  std::function<void(std::string_view, const std::string&)> before_emit_;
};

}  // namespace vantor::testing
