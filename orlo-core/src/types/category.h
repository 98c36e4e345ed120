#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "serial/codec.h"

namespace orlo::types::category {

// The cleanup category of a rule, a finding, an analysis entry and a cleanup candidate.
enum class Category : std::uint8_t {
  Development,
  PackageManager,
  AITools,
  NodeJs,
  Docker,
  Rust,
  Python,
  Go,
  Java,
  Xcode,
  Homebrew,
  IdeCache,
  SystemCache,
  BrowserCache,
  MailCache,
  Trash,
  Downloads,
  Logs,
  TimeMachine,
  Spotlight,
  Localization,
  FontCache,
  DuplicateFiles,
  OldFiles,
  AppResidue,
};

// The category of a development-cache target and item; the order is also its sort order.
enum class DevelopmentCacheCategory : std::uint8_t {
  NodeFrontend,
  Rust,
  Go,
  Python,
  JavaJvm,
  Homebrew,
  Docker,
  AiTools,
  Xcode,
  Ide,
  SystemCache,
};

}  // namespace orlo::types::category

namespace orlo::serial {

template <>
struct EnumNames<types::category::Category> {
  static constexpr std::array<std::string_view, 25> names = {
      "Development", "PackageManager", "AITools",   "NodeJs",     "Docker",      "Rust",        "Python",
      "Go",          "Java",           "Xcode",     "Homebrew",   "IdeCache",    "SystemCache", "BrowserCache",
      "MailCache",   "Trash",          "Downloads", "Logs",       "TimeMachine", "Spotlight",   "Localization",
      "FontCache",   "DuplicateFiles", "OldFiles",  "AppResidue",
  };
};

template <>
struct EnumNames<types::category::DevelopmentCacheCategory> {
  static constexpr std::array<std::string_view, 11> names = {
      "NodeFrontend",
      "Rust",
      "Go",
      "Python",
      "JavaJvm",
      "Homebrew",
      "Docker",
      "AiTools",
      "Xcode",
      "Ide",
      "SystemCache",
  };
};

}  // namespace orlo::serial
