#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The window icon, drawn at build time by make-window-icon.mjs.
namespace vantor::manifest {

inline constexpr std::uint32_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = std::size_t{kWindowIconSide} * kWindowIconSide * 4;

// 32 x 32 pixels of straight (not premultiplied) 8-bit RGBA, row by row from
// the top.
std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba();

}  // namespace vantor::manifest
