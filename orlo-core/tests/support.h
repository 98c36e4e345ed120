#pragma once

// Test fixtures shared by the suites: a temporary home folder, file helpers
// and a way to run a check without root's power over permission bits.

#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace orlo::testing {

// A fresh folder under /tmp, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  // The same under another parent folder (such as /dev/shm, for a second file system).
  explicit TempDir(std::string_view parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes a file, creating its parent folders.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // without following a final link
void make_dirs(const std::string& path);
// The names in a folder in the order the file system lists them, without "." and "..".
std::vector<std::string> listing_order(const std::string& dir);
// The same names, sorted.
std::vector<std::string> names_in(const std::string& dir);

// 'f', 'd', 'l' or 'o' (anything else) for a file mode: a short form for expected listings.
char type_letter(mode_t mode);

// Sets the modification (and access) time of one entry, not following a link.
void set_mtime(const std::string& path, long long seconds);
// Sets it on every entry of a tree, the root included.
void set_tree_mtime(const std::string& root, long long seconds);

// Runs `body` in a forked child that drops to uid/gid 65534, so that
// permission bits hold even when the tests run as root. Returns the child's
// exit status (0: every check in it passed) or -1 when the child could not
// drop its rights (the caller skips the test then). `body` returns true on success.
int run_unprivileged(const std::function<bool()>& body);

// GTEST_SKIP when run_unprivileged returned -1, else EXPECT the child passed.
#define ORLO_EXPECT_UNPRIVILEGED(body)                                              \
  do {                                                                              \
    const int orlo_status = ::orlo::testing::run_unprivileged(body);                \
    if (orlo_status == -1) GTEST_SKIP() << "cannot drop to an unprivileged user"; \
    EXPECT_EQ(orlo_status, 0);                                                      \
  } while (0)

}  // namespace orlo::testing
