#pragma once

// Shared by the TOML writer's and the settings file's tests: the document the
// default settings must produce, and a canonical dump of a value tree.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "serial/value.h"
#include "types/config.h"

namespace orlo::testing {

inline std::string default_settings_document() {
  return fmt::format(R"(version = 1

[ui]
theme_mode = "system"
locale_mode = "zh-CN"
macos_menu_bar_enabled = true

[scan]
project_roots = ["~/"]
exclude_paths = [
    "~/Applications",
    "~/Library/Mobile Documents",
]
exclude_patterns = ["*.app"]
allowed_privacy_scoped_dirs = []
enabled_development_categories = [
    "NodeFrontend",
    "Rust",
    "Go",
    "Python",
    "JavaJvm",
    "Homebrew",
    "AiTools",
    "Xcode",
    "Ide",
]
parallelism = {}
default_select_caution_items = false

[[scan.ai_tool_rules]]
key = "codex"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "claude"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "openclaw"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "gemini"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "aider"
scan_enabled = true
cleanup_enabled = true

[monitor]
enabled = true
interval_seconds = 300
threshold_percent = 15

[update]
auto_check_enabled = false

[scheduled_scan]
enabled = false
interval_seconds = 3600
notify_on_result = true

[rules]
)",
                     types::config::default_scan_worker_parallelism());
}

// The tree as one line: object members sorted by key, null members dropped,
// positions ignored, so a tree read back from a document can be compared with
// the tree it was written from.
inline std::string tree_text(const serial::Value& v) {
  using serial::Kind;
  const auto text = [](const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F || c == '"' || c == '\\') {
        out += fmt::format("\\x{:02X}", b);
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "true" : "false";
    case Kind::Int:
      return fmt::format("{}", v.int_value);
    case Kind::UInt:
      return fmt::format("{}u", v.uint_value);
    case Kind::Float:
      return fmt::format("{}f", v.float_value);
    case Kind::String:
    case Kind::Scalar:
      return text(v.text);
    case Kind::Other:
      return "<" + v.text + ">";
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + tree_text(v.items[i]);
      return out + "]";
    }
    case Kind::Object: {
      std::vector<std::string> members;
      for (const auto& m : v.members) {
        if (m.value.kind != Kind::Null) members.push_back(text(m.key) + ":" + tree_text(m.value));
      }
      std::sort(members.begin(), members.end());
      std::string out = "{";
      for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
      return out + "}";
    }
  }
  return "?";
}

}  // namespace orlo::testing
