#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "serial/codec.h"

namespace orlo::types::risk {

// How risky it is to remove an item; sets the restore-area retention.
enum class RiskLevel : std::uint8_t { Safe, Caution, Dangerous };

// The safety of a development-cache item and of a restore-area entry. It
// stands for the RiskLevel at the same position ("Danger" for "Dangerous").
enum class SafetyLevel : std::uint8_t { Safe, Caution, Danger };

constexpr SafetyLevel safety_of(RiskLevel r) { return static_cast<SafetyLevel>(r); }
constexpr RiskLevel risk_of(SafetyLevel s) { return static_cast<RiskLevel>(s); }

}  // namespace orlo::types::risk

namespace orlo::serial {

template <>
struct EnumNames<types::risk::RiskLevel> {
  static constexpr std::array<std::string_view, 3> names = {"Safe", "Caution", "Dangerous"};
};

template <>
struct EnumNames<types::risk::SafetyLevel> {
  static constexpr std::array<std::string_view, 3> names = {"Safe", "Caution", "Danger"};
};

}  // namespace orlo::serial
