#include "platform/mounts.h"

#include <algorithm>
#include <array>

#include "fs/files.h"

namespace orlo::platform {
namespace {

// Kernel file systems: they hold no user data and never hold a home folder.
constexpr std::array<std::string_view, 19> kKernelTypes = {
    "proc",        "sysfs",    "devpts",     "cgroup", "cgroup2",   "securityfs", "debugfs",
    "tracefs",     "configfs", "fusectl",    "mqueue", "hugetlbfs", "pstore",     "bpf",
    "binfmt_misc", "autofs",   "rpc_pipefs", "nsfs",   "efivarfs",
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a blank, tab, newline and backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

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

}  // namespace

std::vector<std::string> parse_mountinfo(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const auto fields = fields_of(text.substr(start, end - start));
    start = end + 1;
    // ID, parent, device, root, mount point, options, optional fields, "-", type.
    const auto separator = fields.size() > 6 ? std::find(fields.begin() + 6, fields.end(), "-") : fields.end();
    if (separator == fields.end() || separator + 1 == fields.end()) continue;
    if (std::find(kKernelTypes.begin(), kKernelTypes.end(), *(separator + 1)) != kKernelTypes.end()) continue;
    out.push_back(unescape(fields[4]));
  }
  return out;
}

Result<std::vector<std::string>> read_mount_points() {
  ORLO_TRY(const std::string text, fs::read_file("/proc/self/mountinfo"));
  return parse_mountinfo(text);
}

}  // namespace orlo::platform
