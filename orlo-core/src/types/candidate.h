#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace orlo::types::candidate {

// A fixed path of a `Paths` rule.
struct ConfiguredPath {
  friend bool operator==(const ConfiguredPath&, const ConfiguredPath&) = default;
};

// Found by a walk: a name match, a stale-file folder, a duplicate, a leftover.
struct Detected {
  friend bool operator==(const Detected&, const Detected&) = default;
};

// A name match confirmed by a marker file in the parent folder.
struct ProjectMarker {
  std::string marker;        // the marker file's name
  std::string project_root;  // the folder that holds it
  friend bool operator==(const ProjectMarker&, const ProjectMarker&) = default;
};

using CandidateSource = std::variant<ConfiguredPath, Detected, ProjectMarker>;

// One path a detector proposes for a rule. A candidate without a path yields
// no finding.
struct Candidate {
  CandidateSource source;
  std::string rule_id;
  std::optional<std::string> path;
  // Empty except for the stale-file and duplicate keys the detectors set.
  std::map<std::string, std::string> metadata;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace orlo::types::candidate
