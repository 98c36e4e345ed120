#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Paths are byte strings. These helpers give them their component meaning: a
// trailing or repeated "/" and an interior "." do not count; ".." is kept.
// Nothing here touches the file system.
namespace orlo::pathx {

// The components in order: "/" first for an absolute path, then each name;
// a leading "." of a relative path is kept as a component of its own.
std::vector<std::string_view> components(std::string_view p);

bool is_absolute(std::string_view p);

// Equal component by component ("/a/b/" equals "/a//b").
bool equal(std::string_view a, std::string_view b);

// True when `base`'s components are the first components of `p` ("/a/b/c"
// lies under "/a/b", "/a/bc" does not); a path lies under itself.
bool starts_with(std::string_view p, std::string_view base);

// Orders by components, each compared as bytes.
int compare(std::string_view a, std::string_view b);
struct Less {
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
};

// The last component when it is a name; none for "/", "", or a path ending in "..".
std::optional<std::string_view> file_name(std::string_view p);

// The path without its last component; none for "/" and "" ("a" gives "").
std::optional<std::string_view> parent(std::string_view p);

// The parent, or "." when there is none or it is empty: the folder the
// system looks in for the path's last name ("a" and "" give ".").
std::string parent_or_dot(std::string_view p);

// True for the component "." or "..", which names no entry of its own.
bool is_dot_component(std::string_view c);

// The last component as text: the file name when there is one and it is
// valid UTF-8; none otherwise.
std::optional<std::string_view> text_file_name(std::string_view p);
// That name, else `fallback`.
std::string text_file_name_or(std::string_view p, std::string_view fallback);
// That name, else the whole path as lossy text.
std::string text_file_name_or_path(std::string_view p);

// True when the text ends with its last name: nothing ("/", "/.") follows it
// ("a/b" but not "a/b/", "a/b/.", "/" or "a/..").
bool ends_at_name(std::string_view p);

// The components written out once each: "/a//./b/." gives "/a/b". ".." is
// kept as it stands.
std::string normal(std::string_view p);

// `base` joined with `rest`: an absolute `rest` replaces `base`; an empty
// `rest` leaves `base` with one trailing "/".
std::string join(std::string_view base, std::string_view rest);

}  // namespace orlo::pathx
