#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/settings.h"
#include "fs/files.h"
#include "program/launch.h"
#include "state/history.h"
#include "stored_shapes.h"
#include "types/command.h"

namespace vantor::testing {
namespace {

using orlo::testing::StoredShape;

// The program's memory is capped, so that a reader reading /dev/zero to its
// end fails at once instead of taking the machine's; the sanitizers' shadow
// is address space reserved up front, so there is no cap under them.
#if defined(ORLO_SANITIZED)
const std::vector<std::string> kCap;
#else
const std::vector<std::string> kCap{"/usr/bin/prlimit", "--as=2147483648", "--"};
#endif

// Long enough for a start under the sanitizers; a hang is killed at its end.
constexpr std::chrono::seconds kRefusalLimit{20};

void save_settings(const std::string& home, const std::optional<std::string>& rules_file) {
  auto config = orlo::types::config::AppConfig::defaults();
  config.ui.locale_mode = "en-US";
  config.scan.custom_rules_file = rules_file;
  auto saved = orlo::config::save_app_config(home, config, orlo::fs::steps::Steps{});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
}

// One stored file the start reads: where it lies, the bound it is read
// under, and the first line of standard error for a file refused with
// `refusal` (none: one read whole, which fails to parse).
struct Kind {
  const char* name;
  std::function<std::string(const std::string& home)> place;  // writes what else it needs
  std::size_t bound;
  std::function<std::string(const std::string& path, const std::optional<std::string>& refusal)> first_line;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {"the settings file",
       [](const std::string& home) { return orlo::config::config_file_path(home); },
       orlo::fs::kSmallStoredFileBound,
       [](const std::string& path, const std::optional<std::string>& refusal) {
         return fmt::format("Error: failed to {} config: {}", refusal ? "read" : "parse", path);
       }},
      {"the custom rules file",
       [](const std::string& home) {
         save_settings(home, "~/rules.toml");
         return home + "/rules.toml";
       },
       orlo::fs::kSmallStoredFileBound,
       [](const std::string& path, const std::optional<std::string>& refusal) {
         return refusal ? "Error: failed to read custom rules file: " + path
                        : "Error: failed to parse custom rules file as TOML: " + path;
       }},
      {"the scan history",
       [](const std::string& home) {
         save_settings(home, std::nullopt);
         return history::path_for_home(home);
       },
       orlo::fs::kHistoryFileBound,
       [](const std::string&, const std::optional<std::string>& refusal) {
         // A file read whole is the sparse one, all NUL bytes.
         return refusal ? "Error: " + *refusal : std::string("Error: invalid JSON document: a NUL byte at offset 0");
       }},
  };
  return table;
}

class StoredFiles : public ProgramTest {};

// Each stored file the start reads, in each shape that is no regular file
// within its bound: "Error: " with the file and the reason, exit code 1, in
// bounded time, no address written and nothing in the home changed.
TEST_F(StoredFiles, AStoredFileThatIsNoRegularFileWithinItsBoundEndsTheStart) {
  for (const Kind& kind : kinds()) {
    for (const StoredShape shape : orlo::testing::kStoredShapes) {
      SCOPED_TRACE(fmt::format("{} as {}", kind.name, orlo::testing::name_of(shape)));
      std::filesystem::remove_all(home);
      orlo::testing::make_dirs(home + "/aside");
      const std::string path = kind.place(home);
      orlo::testing::make_stored_shape(shape, path, home + "/aside", kind.bound);
      const auto refusal = orlo::testing::stored_shape_refusal(shape, path, kind.bound);
      const auto before = orlo::testing::metadata_state(home);

      std::vector<std::string> argv = kCap;
      argv.insert(argv.end(), {kProgram, "--backend=http"});
      const std::string exe = argv.front();
      argv.erase(argv.begin());
      const Finished end = Child(exe, argv, {{"HOME", home}, {"XDG_RUNTIME_DIR", xdg}}, home).wait(kRefusalLimit);

      EXPECT_EQ(end.code, 1) << end.err;
      const std::string first_line = end.err.substr(0, end.err.find('\n'));
      const std::string want = kind.first_line(path, refusal);
      if (refusal) {
        EXPECT_EQ(first_line, want) << end.err;
        EXPECT_NE(end.err.find(*refusal), std::string::npos) << end.err;
      } else {
        EXPECT_TRUE(first_line.starts_with(want)) << end.err;
      }
      EXPECT_FALSE(orlo::testing::exists(runtime_file("launch-url")));
      EXPECT_EQ(orlo::testing::metadata_state(home), before);
    }
  }
}

// A history within the file's bound but of tiny values, which would take
// some hundred times its size once read: refused at the value bound, under a
// memory cap of 1 GiB, with "Error: " and exit code 1, never an abort.
TEST_F(StoredFiles, AHistoryOfTinyValuesEndsTheStartWithinItsMemory) {
  save_settings(home, std::nullopt);
  std::string text = "[0";
  text.reserve(orlo::fs::kHistoryFileBound);
  while (text.size() + 3 <= orlo::fs::kHistoryFileBound) text += ",0";
  text += "]";
  orlo::testing::write_file(history::path_for_home(home), text);

  std::vector<std::string> argv = kCap;
  if (!argv.empty()) argv[1] = "--as=1073741824";
  argv.insert(argv.end(), {kProgram, "--backend=http"});
  const std::string exe = argv.front();
  argv.erase(argv.begin());
  const Finished end = Child(exe, argv, {{"HOME", home}, {"XDG_RUNTIME_DIR", xdg}}, home).wait(kRefusalLimit);

  EXPECT_EQ(end.code, 1) << end.err;
  EXPECT_EQ(end.err.substr(0, end.err.find('\n')),
            fmt::format("Error: value limit exceeded: more than {} values", orlo::types::command::kHistoryMaxValues))
      << end.err;
  EXPECT_FALSE(orlo::testing::exists(runtime_file("launch-url")));
}

}  // namespace
}  // namespace vantor::testing
