/*
 * Loads the user's rules in four stages: resolve the path, read the text under a size bound, pick
 * the format from the file name, decode with the matching reader. A failing stage ends the load,
 * and the read and decode stages put the path on top of the underlying error. The content itself
 * is never examined to guess the format, so TOML text in a ".yaml" file goes to the YAML reader.
 */
#include "config/custom_rules.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/paths.h"
#include "fs/files.h"
#include "serial/toml.h"
#include "serial/yaml.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::config {

namespace {

enum class RulesFormat { Toml, Yaml };

// The text after the last "." of the file name, ASCII-lower-cased; none for a
// name without a "." or whose only "." leads it (".toml").
std::optional<std::string> extension_of(std::string_view path) {
  const auto name = pathx::file_name(path);
  if (!name) return std::nullopt;
  // "rules.v2.YML" has its last dot at 8 and gives "yml"; "rules." gives an empty extension, which
  // format_of turns down like an unknown one.
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name->substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::optional<RulesFormat> format_of(std::string_view path) {
  const auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  if (*ext == "toml") return RulesFormat::Toml;
  if (*ext == "yaml" || *ext == "yml") return RulesFormat::Yaml;
  return std::nullopt;
}

}  // namespace

Result<types::config::ExternalRulesFile> load_external_rules_from_file(std::string_view path, std::string_view home) {
  using types::config::ExternalRulesFile;
  ORLO_TRY(const std::string resolved, resolve_config_path(path, home));
  // For messages only; the file is opened by `resolved`, whose bytes are kept unchanged.
  const std::string shown = utf8::lossy(resolved);

  auto text = fs::read_utf8_file(resolved, fs::kSmallStoredFileBound);
  if (!text.ok()) return std::move(text).error().context(fmt::format("failed to read custom rules file: {}", shown));

  const auto format = format_of(resolved);
  if (!format) {
    return Error::message(fmt::format("custom rules file extension must be .toml, .yaml, or .yml: {}", shown));
  }

  if (*format == RulesFormat::Toml) {
    auto rules = serial::from_toml<ExternalRulesFile>(*text);
    if (!rules.ok()) {
      return std::move(rules).error().context(fmt::format("failed to parse custom rules file as TOML: {}", shown));
    }
    return std::move(rules).value();
  }
  auto rules = serial::from_yaml<ExternalRulesFile>(*text);
  if (!rules.ok()) {
    return std::move(rules).error().context(fmt::format("failed to parse custom rules file as YAML: {}", shown));
  }
  return std::move(rules).value();
}

}  // namespace orlo::config
