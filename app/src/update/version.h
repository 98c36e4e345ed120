#pragma once

#include <compare>
#include <string_view>

#include "manifest/manifest.h"
#include "util/result.h"

// The versions the updater compares: the running one and the one the update
// service offers.
namespace vantor::update {

using manifest::Version;

// The offered or current version text as a semantic version: every leading
// lower-case "v" removed, then white space trimmed at both ends, then read by
// the strict 2.0.0 rules. Fails with "invalid update version {text}: {why}",
// `text` as passed in.
orlo::Result<Version> parse_version(std::string_view text);

// Semantic-version precedence (numbers, then pre-release identifiers; a
// pre-release is lower than its release), then build metadata compared byte
// by byte, none being lowest. `text` is not compared.
std::strong_ordering compare(const Version& a, const Version& b);

// Whether `offered` would replace `current`.
inline bool is_newer(const Version& offered, const Version& current) { return compare(offered, current) > 0; }

}  // namespace vantor::update
