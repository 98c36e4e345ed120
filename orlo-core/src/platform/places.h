#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

// Where the tools keep their things on this platform. The catalogues (the
// development-cache rows, the rules, the aggregates, the discovery's
// protected folders, the disk analysis) name their places as macOS has them;
// one table here gives each the place(s) the same tool uses on Linux, taken
// from the tool's own documentation and resolved through the XDG folders.
// A named place with no Linux form gives nothing: it is neither scanned nor
// shown.
//
// A resolved place is an absolute path; its last component may be a name
// pattern (with "*" in it; util/wildcard.h), which stands for the matching
// entries of its folder (see `expand`).
namespace orlo::platform::places {

class Places {
 public:
  // `xdg` members that are empty or relative stand for their defaults under `home`.
  Places(std::string home, XdgDirs xdg);
  // The defaults under `home`.
  static Places for_home(std::string home);

  const std::string& home() const { return home_; }
  const XdgDirs& xdg() const { return xdg_; }

  // The Linux places of a place as a catalogue names it ("~" for the home
  // folder, or an absolute path under it), in the table's order. A text the
  // table does not hold is a place of its own ("~" expanded), unless it lies
  // in a folder only macOS has (~/Library, /Library, /Applications,
  // ~/Applications, /System, ~/.Trash), which gives none.
  std::vector<std::string> resolve(std::string_view named) const;
  // The same, but a place under the home folder that the table writes with
  // "~" (or a text it does not hold) keeps its "~", for the rules, whose
  // detectors expand it; places in the XDG folders are absolute.
  std::vector<std::string> resolve_keeping_tilde(std::string_view named) const;

  // The home's folders that only macOS gives a meaning to (~/Library): here
  // a folder of that name holds no tool's place, and scans keep out of it.
  std::vector<std::string> macos_only_folders() const;

  // What a pattern place leaves out (`expand`): every place of the table on
  // this platform except the whole-folder patterns ("<folder>/*"), the
  // places tools document as state kept in their cache folder, the home
  // folder, the XDG folders and the application's own folders.
  const std::vector<std::string>& claimed() const { return claimed_; }

 private:
  std::vector<std::string> resolve_forms(std::string_view named, bool keep_tilde) const;

  std::string home_;
  XdgDirs xdg_;
  std::vector<std::string> claimed_;
};

// Whether the last component of `place` is a name pattern.
bool is_pattern(std::string_view place);

// Whether `path` is `place` or lies below it; a pattern place covers the
// entries whose name matches it and everything below them.
bool covers(std::string_view place, std::string_view path);

// The entries a pattern place stands for, in listing order: the entries of
// its folder whose names match, leaving out each that a place of `claimed`
// (other than `pattern` itself) covers, and, in place of an entry that holds
// a claimed place, its own entries taken the same way. Claimed places at or
// above the folder do not count. Nothing when the folder is missing, no
// folder (links followed) or cannot be listed, and nothing for a folder at or
// above `home`: that is never taken apart. Reads the disk.
std::vector<std::string> expand(std::string_view pattern, std::string_view home,
                                const std::vector<std::string>& claimed);
// expand() with the places' home and claimed places.
std::vector<std::string> expand(std::string_view pattern, const Places& places);

}  // namespace orlo::platform::places
