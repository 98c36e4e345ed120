#include "analyzer/detector_residue.h"

#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "fs/walk.h"
#include "scan/path.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::analyzer::detector {

namespace {

using types::candidate::Candidate;

constexpr std::array<std::string_view, 10> kIdentifierFirstLabels = {
    "io", "pl", "uk", "de", "fr", "cn", "jp", "com", "org", "net"};
constexpr std::array<std::string_view, 4> kAuxiliaryLastLabels = {"extension", "helper", "plugin", "app"};

constexpr std::string_view kBundleEnding = ".app";

// Unicode lower-casing (root locale) of valid UTF-8 text. ICU fails only on
// overlong input or memory exhaustion; the text is then kept as it is.
std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_size = 0;
  u_strFromUTF8(nullptr, 0, &wide_size, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string wide(static_cast<std::size_t>(wide_size), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_size, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);

  // Lower-casing may lengthen the text (İ becomes i + combining dot): ask for the size first.
  status = U_ZERO_ERROR;
  const int32_t lower_size = u_strToLower(nullptr, 0, wide.data(), wide_size, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string lower(static_cast<std::size_t>(lower_size), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_size, wide.data(), wide_size, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  int32_t out_size = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_size, lower.data(), lower_size, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(out_size), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_size, nullptr, lower.data(), lower_size, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The installed name a bundle's file name gives: every trailing ".app"
// removed, lower-cased. None for a name that is no bundle.
std::optional<std::string> installed_name(std::string_view name) {
  if (!utf8::is_valid(name) || !ends_with(name, kBundleEnding)) return std::nullopt;
  while (ends_with(name, kBundleEnding)) name.remove_suffix(kBundleEnding.size());
  return lower_case(name);
}

// A name shaped like an application identifier ("com.example.tool") or an
// auxiliary bundle ("Sync.helper"). Labels are split as written; empty
// labels count.
bool looks_like_app_support(std::string_view name) {
  const std::size_t first_dot = name.find('.');
  if (first_dot == std::string_view::npos) return false;
  const std::string_view first = name.substr(0, first_dot);
  const std::string_view last = name.substr(name.rfind('.') + 1);
  for (const std::string_view label : kIdentifierFirstLabels) {
    if (first == label) return true;
  }
  for (const std::string_view label : kAuxiliaryLastLabels) {
    if (last == label) return true;
  }
  return false;
}

// The status of what `path` leads to, links followed.
bool stat_followed(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

struct InstalledNames {
  std::unordered_set<std::string> names;
  // At least one application folder's listing was read (an empty one counts).
  bool any_folder_listed = false;
};

Result<InstalledNames> collect_installed(const types::rule::AppResidue& residue,
                                         const types::scan::ScanContext& context, std::size_t max_depth,
                                         const scan::CancelCheck& cancel_check) {
  InstalledNames out;
  fs::walk::Item item;
  for (const std::string& raw : residue.app_dirs) {
    ORLO_CHECK(cancel_check());
    const std::string dir = scan::path::expand_tilde(raw, context.home);
    struct stat st;
    if (!stat_followed(dir, st)) continue;

    fs::walk::WalkOptions options;
    options.max_depth = max_depth;
    fs::walk::Walker walker(dir, options);
    bool root_is_dir = false;
    bool root_failed = false;
    while (walker.next(item)) {
      if (const auto* failure = std::get_if<fs::walk::WalkError>(&item)) {
        // The root's own failure names the root text exactly; a subfolder's never does.
        if (failure->path == dir) root_failed = true;
        continue;
      }
      const auto& entry = std::get<fs::walk::Entry>(item);
      ORLO_CHECK(cancel_check());
      if (entry.depth == 0) root_is_dir = entry.type == fs::walk::EntryType::Dir;
      if (auto name = installed_name(entry.file_name())) out.names.insert(std::move(*name));
    }
    // With a depth limit of 0 the walker reads no listing at all.
    if (root_is_dir && !root_failed && max_depth > 0) out.any_folder_listed = true;
  }
  return out;
}

bool mentions_installed(std::string_view lowered_name, const std::unordered_set<std::string>& installed) {
  for (const std::string& name : installed) {
    if (lowered_name.find(name) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<Candidate>> detect_app_residue(const types::rule::Rule& rule,
                                                  const types::scan::ScanContext& context, std::size_t max_depth,
                                                  const scan::exclude::ScanExcludes& excludes,
                                                  const scan::CancelCheck& cancel_check) {
  std::vector<Candidate> candidates;
  const auto* residue = std::get_if<types::rule::AppResidue>(&rule.detect);
  if (residue == nullptr) return candidates;

  ORLO_TRY(const InstalledNames installed, collect_installed(*residue, context, max_depth, cancel_check));
  // Without one application folder read, every support folder would look
  // orphaned: propose nothing rather than everything.
  if (!installed.any_folder_listed) return candidates;

  std::set<std::string, pathx::Less> proposed;
  fs::walk::Item item;
  for (const std::string& raw : residue->library_dirs) {
    ORLO_CHECK(cancel_check());
    const std::string dir = scan::path::expand_tilde(raw, context.home);
    struct stat st;
    if (!stat_followed(dir, st) || !S_ISDIR(st.st_mode)) continue;

    fs::walk::WalkOptions options;
    options.max_depth = max_depth;
    fs::walk::Walker walker(dir, options);
    while (walker.next(item)) {
      const auto* entry = std::get_if<fs::walk::Entry>(&item);
      if (entry == nullptr) continue;  // a folder that cannot be read is passed over
      const bool is_dir = entry->type == fs::walk::EntryType::Dir;
      if (is_dir && excludes.is_match(entry->path)) {
        walker.skip_current_dir();
        continue;
      }
      ORLO_CHECK(cancel_check());
      // A library folder given as a link is walked, but is itself a link, not a folder.
      if (!is_dir || entry->followed_link) continue;

      const std::string_view name = entry->file_name();
      if (!utf8::is_valid(name)) continue;
      if (mentions_installed(lower_case(name), installed.names)) continue;
      if (!looks_like_app_support(name)) continue;
      if (!proposed.insert(entry->path).second) continue;
      candidates.push_back(Candidate{types::candidate::Detected{}, rule.id, entry->path, {}});
    }
  }
  return candidates;
}

}  // namespace orlo::analyzer::detector
