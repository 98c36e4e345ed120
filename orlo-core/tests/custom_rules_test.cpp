/*
 * Exercises the loading of rule overrides from a TOML or YAML file named by path. The tests put
 * files into temporary folders, call the loader with a path and a home folder, and compare the
 * parsed record or the error. The cases follow the loader's stages: a path that is not absolute is
 * refused, then the file is read, then the extension picks the reader, then the document is
 * parsed. An error's message names what failed and the path, and its cause carries the underlying
 * reason where there is one.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <optional>
#include <string>

#include "config/custom_rules.h"
#include "fs/files.h"
#include "stored_shapes.h"
#include "support.h"

namespace orlo::config {
namespace {

using orlo::testing::TempDir;
using orlo::testing::write_file;
using types::config::ExternalRulesFile;
using types::config::RuleConfig;

// Each parses only in its own format, so a wrong choice of reader shows.
constexpr std::string_view kToml = "[rules.x]\nenabled = false\n";
constexpr std::string_view kYaml = "rules:\n  x:\n    enabled: false\n";

// The record that both sample documents stand for: rule x switched off, its other fields at their
// defaults.
ExternalRulesFile x_disabled() {
  ExternalRulesFile f;
  f.rules["x"].enabled = false;
  return f;
}

std::string cause_text(const Error& e) { return e.cause() ? e.cause()->text : "(none)"; }

// The extension is compared without regard to case, and the part after the last dot counts, so
// rules.d.toml is TOML. A name that is nothing but .toml has no extension. For rules.json the
// outcome depends on whether it exists: the missing file gives the read failure, the present one
// the extension failure, so reading comes before the choice of reader.
TEST(CustomRules, PathAndExtensionDecideTheReader) {
  enum class Expect { Loads, Extension, Read, Absolute };
  const struct {
    const char* file;  // created in the home folder, or nullptr
    std::string_view content;
    const char* arg;
    Expect expect;
    const char* shown;  // the path in the message, relative to the home folder
  } cases[] = {
      {"my-rules.YAML", kYaml, "~/my-rules.YAML", Expect::Loads, ""},
      {"my-rules.Toml", kToml, "~/my-rules.Toml", Expect::Loads, ""},
      {"my-rules.YML", kYaml, "~/my-rules.YML", Expect::Loads, ""},
      {"rules.d.toml", kToml, "~/rules.d.toml", Expect::Loads, ""},
      {"r\xFF.yaml", kYaml, "~/r\xFF.yaml", Expect::Loads, ""},
      {"rules.json", "{}", "~/rules.json", Expect::Extension, "/rules.json"},
      {nullptr, "", "~/rules.json", Expect::Read, "/rules.json"},
      {"rules", kToml, "~/rules", Expect::Extension, "/rules"},
      {"rules.", kToml, "~/rules.", Expect::Extension, "/rules."},
      {".toml", kToml, "~/.toml", Expect::Extension, "/.toml"},
      {"r\xFF.json", "{}", "~/r\xFF.json", Expect::Extension, "/r\xEF\xBF\xBD.json"},
      {nullptr, "", "rules.yaml", Expect::Absolute, ""},
      {nullptr, "", "~user/rules.yaml", Expect::Absolute, ""},
  };
  for (const auto& c : cases) {
    // A new home per case keeps the rules.json of one case from being found by the next, which
    // needs it missing.
    TempDir home;
    if (c.file) write_file(home / c.file, c.content);
    auto r = load_external_rules_from_file(c.arg, home.path());
    // A byte that is not UTF-8 still opens the file but shows as U+FFFD, the bytes EF BF BD, in
    // the message.
    const std::string shown = home.path() + c.shown;
    switch (c.expect) {
      case Expect::Loads:
        ASSERT_TRUE(r.ok()) << c.arg << ": " << r.error().full_text();
        EXPECT_EQ(*r, x_disabled()) << c.arg;
        break;
      case Expect::Extension:
        ASSERT_FALSE(r.ok()) << c.arg;
        EXPECT_EQ(r.error().message(), "custom rules file extension must be .toml, .yaml, or .yml: " + shown);
        EXPECT_EQ(r.error().cause(), nullptr) << c.arg;
        break;
      case Expect::Read:
        ASSERT_FALSE(r.ok()) << c.arg;
        EXPECT_EQ(r.error().message(), "failed to read custom rules file: " + shown);
        EXPECT_EQ(cause_text(r.error()), "No such file or directory (os error 2)");
        break;
      case Expect::Absolute:
        ASSERT_FALSE(r.ok()) << c.arg;
        // This message repeats the argument as it was given; ~user is not expanded, so it counts
        // as not absolute.
        EXPECT_EQ(r.error().message(), std::string("config path must be absolute: ") + c.arg);
        EXPECT_EQ(r.error().cause(), nullptr) << c.arg;
        break;
    }
  }
}

TEST(CustomRules, AbsolutePathsLoadAsGiven) {
  TempDir home;
  TempDir elsewhere;
  write_file(elsewhere / "rules.yml", kYaml);
  auto r = load_external_rules_from_file(elsewhere / "rules.yml", home.path());
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(*r, x_disabled());
}

// Bytes that are not UTF-8 count as a read failure with InvalidData, not as a YAML error, because
// the check comes before parsing. A lone ~ is the home folder itself; it fails as a folder
// although it has no extension either, since reading comes first.
TEST(CustomRules, ReadFailuresKeepTheirCause) {
  TempDir home;
  write_file(home / "bad.yaml", "rules:\n  x\xFF:\n");
  orlo::testing::make_dirs(home / "folder.toml");
  const struct {
    const char* arg;
    const char* shown;
    const char* cause;
    IoKind kind;
  } cases[] = {
      {"~/bad.yaml", "/bad.yaml", "stream did not contain valid UTF-8", IoKind::InvalidData},
      {"~/folder.toml", "/folder.toml", "Is a directory (os error 21)", IoKind::Other},
      {"~", "", "Is a directory (os error 21)", IoKind::Other},
  };
  for (const auto& c : cases) {
    auto r = load_external_rules_from_file(c.arg, home.path());
    ASSERT_FALSE(r.ok()) << c.arg;
    EXPECT_EQ(r.error().message(), "failed to read custom rules file: " + home.path() + c.shown);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text, c.cause);
    EXPECT_EQ(r.error().cause()->io_kind, c.kind) << c.arg;
  }
}

// Whatever stands in the rules file's place, in either format, the load
// answers in bounded time: the reader's reason, or, for a file it read
// whole, the parser's.
TEST(CustomRules, AFileThatIsNoSmallRegularFileIsRefusedAtOnce) {
  for (const std::string format : {"TOML", "YAML"}) {
    for (const auto shape : orlo::testing::kStoredShapes) {
      SCOPED_TRACE(fmt::format("{} ({})", orlo::testing::name_of(shape), format));
      TempDir home;
      const std::string name = format == "TOML" ? "rules.toml" : "rules.yaml";
      const std::string file = home / name;
      orlo::testing::make_dirs(home / "aside");
      orlo::testing::make_stored_shape(shape, file, home / "aside", fs::kSmallStoredFileBound);
      const auto refusal = orlo::testing::stored_shape_refusal(shape, file, fs::kSmallStoredFileBound);
      // A shape with no refusal is read whole, so the failure then has to come from the parser and
      // carry the other message.
      const std::string message = refusal ? "failed to read custom rules file: " + file
                                          : fmt::format("failed to parse custom rules file as {}: {}", format, file);
      // The state is taken after the shape is built, so equality afterwards shows that the load
      // changed nothing in the home.
      const auto before = orlo::testing::metadata_state(home.path());
      // The load runs in a child under a cap, so one that hangs on the file cannot stall the whole
      // suite; status 0 means that both checks in the child held.
      const int status = orlo::testing::run_capped(
          [&] {
            auto r = load_external_rules_from_file("~/" + name, home.path());
            return orlo::testing::child_check(!r.ok(), "loaded") &&
                   orlo::testing::child_expect(r.error(), message, refusal);
          },
          5);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(orlo::testing::metadata_state(home.path()), before);
    }
  }
}

TEST(CustomRules, UnreadableFileIsAReadFailure) {
  TempDir home;
  // Mode 0000 stops an ordinary user but not root, so the load has to run without root's
  // privileges for the failure to appear.
  write_file(home / "rules.toml", kToml, 0000);
  const std::string h = home.path();
  ORLO_EXPECT_UNPRIVILEGED([h] {
    auto r = load_external_rules_from_file("~/rules.toml", h);
    return !r.ok() && r.error().message() == "failed to read custom rules file: " + h + "/rules.toml" &&
           r.error().cause() && r.error().cause()->io_kind == IoKind::PermissionDenied;
  });
}

// An empty document, unknown top-level keys and a rules key with nothing under it give an empty
// map. The rules key inside other is not the top-level one, so its value 3 is not checked against
// a map.
TEST(CustomRules, DocumentsWithoutRulesGiveNoOverrides) {
  const struct {
    const char* name;
    const char* content;
  } cases[] = {
      {"empty.toml", ""},
      {"empty.yaml", ""},
      {"comments.yml", "# nothing here\n\n# yet\n"},
      {"comments.toml", "# nothing here\n"},
      {"other.toml", "version = 1\n[other]\nrules = 3\n"},
      {"other.yaml", "version: 1\nother: {rules: 3}\n"},
      {"bare.yaml", "rules:\n"},
      {"bare.toml", "[rules]\n"},
  };
  TempDir home;
  for (const auto& c : cases) {
    write_file(home / c.name, c.content);
    auto r = load_external_rules_from_file(std::string("~/") + c.name, home.path());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_text();
    EXPECT_TRUE(r->rules.empty()) << c.name;
  }
}

TEST(CustomRules, TomlTablesAndInlineTablesReadAlike) {
  // The quoted "y.z" is one rule id with a dot in it, not a table z inside y, and the unknown key
  // in the first form is ignored. Roots keep their ~ here: loading does not expand it.
  ExternalRulesFile expected;
  expected.rules["x"].enabled = false;
  expected.rules["x"].roots = {{"~/a"}};
  expected.rules["x"].exclude = {"b"};
  expected.rules["y.z"].max_depth = 3;
  expected.rules["y.z"].project_markers = {{"go.mod"}};

  const char* forms[] = {
      "[rules.x]\nenabled = false\nroots = [\"~/a\"]\nexclude = [\"b\"]\nunknown = 1\n\n"
      "[rules.\"y.z\"]\nmax_depth = 3\nproject_markers = [\"go.mod\"]\n",
      "rules = { x = { enabled = false, roots = [\"~/a\"], exclude = [\"b\"] }, "
      "\"y.z\" = { max_depth = 3, project_markers = [\"go.mod\"] } }\n",
  };
  TempDir home;
  for (const char* form : forms) {
    write_file(home / "rules.toml", form);
    auto r = load_external_rules_from_file("~/rules.toml", home.path());
    ASSERT_TRUE(r.ok()) << form << "\n" << r.error().full_text();
    EXPECT_EQ(*r, expected) << form;
  }
}

TEST(CustomRules, ParseFailuresNameTheFormatAndKeepTheReadersError) {
  // Ten anchored lists of nine elements, the first of strings and the later ones of aliases to the
  // list before. Fully expanded, *j would give 9^10 = 3486784401 strings, so the reader has to
  // give up long before that.
  const std::string laughs = [] {
    std::string doc = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
      doc += fmt::format(
          "{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, static_cast<char>(c - 1));
    }
    return doc + "rules:\n  x: *j\n";
  }();
  const struct {
    const char* name;
    std::string content;
    const char* format;
    std::optional<std::string> cause_start;  // pinned only for our own texts
  } cases[] = {
      {"rules.toml",
       "[rules.x]\nenabled = \"no\"\n",
       "TOML",
       "invalid type: string \"no\", expected a boolean for key `rules.x.enabled`"},
      {"rules.toml", "[rules.x]\nmax_depth = -1\n", "TOML", "invalid value: integer `-1`, expected usize"},
      {"rules.toml", "rules = 3\n", "TOML", "invalid type: integer `3`, expected a map"},
      {"rules.toml", "[rules.x]\nenabled = false\nenabled = true\n", "TOML", std::nullopt},
      {"rules.toml", "[rules.x\n", "TOML", std::nullopt},
      {"rules.yaml", "rules:\n  x: {}\nrules:\n  y: {}\n", "YAML", "duplicate field `rules`"},
      {"rules.yaml", "rules:\n  x:\n    enabled: true\n    enabled: false\n", "YAML", "duplicate field `enabled`"},
      {"rules.yaml", "rules:\n  x:\n    enabled: yes\n", "YAML", "invalid type: string \"yes\", expected a boolean"},
      {"rules.yaml", "rules:\n  x:\n    exclude: ~\n", "YAML", "invalid type: null, expected a sequence"},
      {"rules.yml", "rules: {}\n---\nrules: {}\n", "YAML", std::nullopt},
      {"rules.yml", "rules: [\n", "YAML", std::nullopt},
      {"rules.yml", laughs, "YAML", std::nullopt},
      {"rules.yml", "rules: " + std::string(100000, '['), "YAML", std::nullopt},
      {"rules.yml",
       [] {
         // One hundred thousand nested sequences have to end in an error; recursion without a
         // limit could exhaust the stack and kill the test process.
         std::string doc = "rules:\n";
         for (int i = 0; i < 100000; ++i) doc += "- ";
         return doc + "x\n";
       }(),
       "YAML",
       std::nullopt},
  };
  TempDir home;
  for (const auto& c : cases) {
    write_file(home / c.name, c.content);
    auto r = load_external_rules_from_file(std::string("~/") + c.name, home.path());
    ASSERT_FALSE(r.ok()) << c.content.substr(0, 60);
    EXPECT_EQ(r.error().message(),
              fmt::format("failed to parse custom rules file as {}: {}/{}", c.format, home.path(), c.name));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->io_kind, IoKind::InvalidData);
    if (c.cause_start) {
      EXPECT_EQ(r.error().cause()->text.rfind(*c.cause_start, 0), 0u) << r.error().cause()->text;
    }
  }
}

// Rule ids are map keys, so the second x wins over the first, whereas a repeated record field is
// an error. A null rule gets its defaults. roots accepts null, and exclude is accepted when left
// empty although an explicit ~ there is refused. Numbers and booleans in a list of strings become
// their text.
TEST(CustomRules, YamlSemanticsThroughTheLoader) {
  TempDir home;
  write_file(home / "rules.yaml",
             "base: &b {enabled: false, roots: [\"~\", 123, true]}\n"
             "rules:\n"
             "  gone:\n"
             "  x: {enabled: true}\n"
             "  x: *b\n"
             "  y:\n"
             "    roots: null\n"
             "    exclude:\n"
             "  unknown-rule-id: {max_depth: 2}\n");
  auto r = load_external_rules_from_file("~/rules.yaml", home.path());
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  ExternalRulesFile expected;
  expected.rules["gone"] = RuleConfig{};
  expected.rules["x"].enabled = false;
  expected.rules["x"].roots = {{"~", "123", "true"}};
  expected.rules["y"] = RuleConfig{};
  expected.rules["unknown-rule-id"].max_depth = 2;
  EXPECT_EQ(*r, expected);
}

}  // namespace
}  // namespace orlo::config
