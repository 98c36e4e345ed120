/*
 * Turns the kernel's text tables under /proc into answers about mounts. The table parser cuts each
 * line into views of the text and copies the mount point and type out, so its result outlives the
 * text. The search for a mount inside a tree reads the table afresh on each call and compares it
 * with a path whose parent is resolved first. The id lookup works from an open descriptor instead
 * and needs no table.
 */
#include "fs/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "fs/files.h"
#include "util/pathx.h"

namespace orlo::fs::mounts {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a blank, tab, newline and backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs all three digits inside the field; a backslash without them is kept as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The views point into the line, so its text must outlive them; runs of blanks give no empty
// fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::optional<std::uint64_t> fdinfo_mount_id(int fd) {
  auto text = read_file(fmt::format("/proc/self/fdinfo/{}", fd));
  if (!text.ok()) return std::nullopt;
  constexpr std::string_view key = "mnt_id:";
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t end = std::min(text->find('\n', start), text->size());
    std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t id = 0;
    if (line.empty()) return std::nullopt;
    for (const char c : line) {
      // Anything but digits after the key means no id, rather than a partly read number.
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const auto fields = fields_of(text.substr(start, end - start));
    start = end + 1;
    // ID, parent, device, root, mount point, options, optional fields, "-", type.
    const auto separator = fields.size() > 6 ? std::find(fields.begin() + 6, fields.end(), "-") : fields.end();
    // With no optional fields the "-" is at index 6 and the type at 7; each optional field shifts
    // both by one. A line lacking either is skipped.
    if (separator == fields.end() || separator + 1 == fields.end()) continue;
    out.push_back(Mount{unescape(fields[4]), std::string(*(separator + 1))});
  }
  return out;
}

Result<std::vector<Mount>> read_mountinfo() {
  ORLO_TRY(const std::string text, read_file("/proc/self/mountinfo"));
  return parse_mountinfo(text);
}

std::optional<std::uint64_t> mount_id(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID) != 0) {
    return stx.stx_mnt_id;
  }
  return fdinfo_mount_id(fd);  // a kernel before 5.8
}

Result<std::optional<std::string>> mount_point_within(const std::string& path) {
  const auto name = pathx::file_name(path);
  const auto parent = real_path(pathx::parent_or_dot(path));
  // An unresolvable path is an empty success, while an unreadable table below is an error.
  if (!name || !parent) return std::optional<std::string>{};
  const std::string where = pathx::join(*parent, *name);
  ORLO_TRY(const std::vector<Mount> table, read_mountinfo());
  for (const Mount& m : table) {
    // The first match in table order wins, which need not be the one nearest to the path.
    if (pathx::starts_with(m.point, where)) return std::optional<std::string>(m.point);
  }
  return std::optional<std::string>{};
}

}  // namespace orlo::fs::mounts
