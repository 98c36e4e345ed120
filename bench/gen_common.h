#pragma once

// What the two tree generators share: a seeded random stream, a pool of
// content bytes, and file writing that stops the program on the first
// failure (a half-made tree must never be taken for a finished one).

#include <fcntl.h>
#include <fmt/core.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

[[noreturn]] inline void die(std::string_view what, const std::string& path) {
  fmt::print(stderr, "{}: {}: {}\n", what, path, std::strerror(errno));
  std::exit(1);
}

// splitmix64: tiny, fast, and the same sequence on every machine for a seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi]; the modulo bias is irrelevant here.
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
  bool chance(unsigned percent) { return next() % 100 < percent; }
  // Roughly log-uniform in [lo, hi]: many small values, a few large ones.
  std::uint64_t log_size(std::uint64_t lo, std::uint64_t hi) {
    int lo_bits = 63 - __builtin_clzll(lo | 1);
    int hi_bits = 63 - __builtin_clzll(hi | 1);
    int bits = static_cast<int>(range(static_cast<std::uint64_t>(lo_bits), static_cast<std::uint64_t>(hi_bits)));
    std::uint64_t base = 1ULL << bits;
    std::uint64_t v = base + next() % base;
    return v < lo ? lo : (v > hi ? hi : v);
  }

 private:
  std::uint64_t state_;
};

// Fills `out` with bytes derived from `seed` only: the same seed gives the
// same bytes whatever the length asked for (a prefix of a longer fill).
inline void fill_bytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  // Each 8-byte word is a function of (seed, word index), so a fill can start
  // anywhere and stream in chunks.
  std::uint64_t word = offset / 8;
  std::size_t skip = static_cast<std::size_t>(offset % 8);
  std::size_t done = 0;
  while (done < n) {
    Rng r(seed ^ (word * 0xd1342543de82ef95ULL));
    std::uint64_t v = r.next();
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    for (std::size_t i = skip; i < 8 && done < n; ++i) out[done++] = bytes[i];
    skip = 0;
    ++word;
  }
}

// Counts of what a generator made, for its marker file and its summary.
struct Counts {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t hardlinks = 0;
  std::uint64_t bytes = 0;
};

inline void make_dir(const std::string& path, Counts& counts) {
  if (::mkdir(path.c_str(), 0755) != 0) die("mkdir", path);
  ++counts.dirs;
}

// Creates every missing folder of `path` (relative to an existing base).
inline void make_dirs(const std::string& base, std::string_view rel, Counts& counts) {
  std::string path = base;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    path += '/';
    path.append(rel.substr(start, end - start));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) make_dir(path, counts);
    start = end + 1;
  }
}

inline void write_all(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write", path);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

inline void write_file(const std::string& path, const char* data, std::size_t n, Counts& counts) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("create", path);
  write_all(fd, data, n, path);
  if (::close(fd) != 0) die("close", path);
  ++counts.files;
  counts.bytes += n;
}

// One run of a file's content: `length` bytes of the stream of `seed`,
// starting `offset` bytes into that stream.
struct Segment {
  std::uint64_t seed = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A file made of the given runs in order, written in chunks so that files of
// hundreds of MiB need little memory.
inline void write_segments_file(const std::string& path, const std::vector<Segment>& segments, Counts& counts) {
  static std::vector<char> chunk(1 << 20);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("create", path);
  std::uint64_t total = 0;
  for (const Segment& s : segments) {
    std::uint64_t done = 0;
    while (done < s.length) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), s.length - done));
      fill_bytes(s.seed, s.offset + done, chunk.data(), n);
      write_all(fd, chunk.data(), n, path);
      done += n;
    }
    total += s.length;
  }
  if (::close(fd) != 0) die("close", path);
  ++counts.files;
  counts.bytes += total;
}

// Replaces `path` with `text` through a temporary file and a rename, so a
// reader sees the old marker or the new one, never half of one.
inline void write_marker(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  Counts ignored;
  write_file(tmp, text.data(), text.size(), ignored);
  if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename", tmp);
}

// Removes a tree left by an earlier, interrupted run; links are removed, never followed.
inline int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
  if (rc != 0) die("remove", path);
  return 0;
}

inline void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) die("remove", path);
}

// The command line of a generator, "DEST [--seed N] | --version", and the run
// around `make(partial, seed)`: the tree is built beside DEST and renamed at
// the end, so a run that stops halfway never leaves a tree that looks
// finished. `make` returns the marker's lines after the version line.
template <class VersionLine, class Make>
int generator_main(int argc, char** argv, const char* name, std::uint64_t seed, VersionLine&& version_line,
                   Make&& make) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string dest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version") {
      fmt::print("{}\n", version_line(seed));
      return 0;
    }
    if (args[i] == "--seed" && i + 1 < args.size()) {
      seed = std::stoull(std::string(args[++i]));
    } else if (dest.empty()) {
      dest = std::string(args[i]);
    } else {
      dest.clear();
      break;
    }
  }
  if (dest.empty()) {
    fmt::print(stderr, "usage: {0} DEST [--seed N] | {0} --version\n", name);
    return 2;
  }
  const std::string partial = dest + ".partial";
  remove_tree(partial);
  remove_tree(dest);
  ::unlink((dest + ".marker").c_str());
  const std::string lines = make(partial, seed);
  if (::rename(partial.c_str(), dest.c_str()) != 0) die("rename", partial);
  write_marker(dest + ".marker", version_line(seed) + "\n" + lines);
  return 0;
}

}  // namespace bench
