#include "support.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs/files.h"
#include "util/pathx.h"

namespace orlo::testing {

namespace {

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  // So that a folder made unreadable by a test can be emptied. Folders only:
  // chmod follows links, and a fixture's link may point at "/".
  if (type == FTW_DP || type == FTW_D || type == FTW_DNR) ::chmod(path, 0700);
  ::remove(path);
  return 0;
}

int unlock_entry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR || (st && S_ISDIR(st->st_mode))) ::chmod(path, 0700);
  return 0;
}

}  // namespace

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(std::string_view parent) {
  std::string tmpl = pathx::join(parent, "vantor-test-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);  // an unprivileged child must be able to enter it
}

TempDir::~TempDir() {
  ::nftw(path_.c_str(), unlock_entry, 16, FTW_PHYS);
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(std::string_view rel) const { return pathx::join(path_, rel); }

void make_dirs(const std::string& path) {
  if (!fs::create_dir_all(path).ok()) throw std::runtime_error("cannot create " + path);
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  if (const auto parent = pathx::parent(path); parent && !parent->empty()) make_dirs(std::string(*parent));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  const ssize_t n = ::write(fd, content.data(), content.size());
  ::fchmod(fd, mode);
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) throw std::runtime_error("short write " + path);
}

std::string read_file(const std::string& path) {
  auto r = fs::read_file(path);
  if (!r.ok()) throw std::runtime_error("cannot read " + path);
  return *r;
}

std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out = listing_order(dir);
  std::sort(out.begin(), out.end());
  return out;
}

char type_letter(mode_t m) {
  if (S_ISREG(m)) return 'f';
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  return 'o';
}

void set_mtime(const std::string& path, long long seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

namespace {
long long tree_mtime = 0;
int set_entry_mtime(const char* path, const struct stat*, int, struct FTW*) {
  set_mtime(path, tree_mtime);
  return 0;
}
}  // namespace

void set_tree_mtime(const std::string& root, long long seconds) {
  tree_mtime = seconds;
  ::nftw(root.c_str(), set_entry_mtime, 16, FTW_PHYS);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int run_unprivileged(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only root needs to give up its rights; anyone else is bound by the bits already.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return 2;
  const int code = WEXITSTATUS(status);
  return code == 3 ? -1 : code;
}

}  // namespace orlo::testing
