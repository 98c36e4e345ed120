// Writes the synthetic home folder of the development-cache and lister
// benchmarks: Node, Rust, Python, Go and JVM projects with their dependency
// and build folders, the global caches of those tools, and ordinary
// documents. The same seed gives the same names, sizes and bytes on every
// run; most files are a few hundred bytes to a few KiB, as in a real home.
//
//   gen_home DEST [--seed N]   builds DEST (DEST.partial while working) and
//                              writes DEST.marker with the version and counts
//   gen_home --version         prints the marker's first line for the default seed

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gen_common.h"

namespace {

// Raise on any change to what is generated, so an old tree is not reused.
constexpr int kVersion = 1;
// Used when no --seed is given. The value also goes into the version line, so changing it changes
// the first line of a default run's marker.
constexpr std::uint64_t kDefaultSeed = 20240611;

// Indexed by a draw modulo the table size, so adding, removing or reordering entries changes the
// names made from every seed. node_project also takes its scope names from the first twelve
// entries.
constexpr std::array<std::string_view, 48> kSyllables = {
    "ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "ti",  "vo",  "ze",  "xa",  "qu",  "po",  "da",  "fe",  "gi",  "ho",
    "ju",  "ly",  "mo",  "nu",  "pe",  "ri",  "so",  "tu",  "va",  "wi",  "yo",  "zu",  "bra", "cle", "dri", "flo",
    "gra", "kri", "pla", "sto", "tri", "vex", "zor", "mar", "len", "dex", "tor", "nix", "bel", "cor", "fin", "gul",
};

// Builds the tree by drawing names, sizes, counts and choices from a single stream, rng_. One
// added or dropped draw shifts everything generated after it, so even a harmless-looking
// reordering of statements yields a different tree for the same seed.
class Home {
 public:
  // The pool is 8 MiB and is filled once. Every file's content is a slice of it, so no bytes have
  // to be generated per file.
  Home(std::string root, std::uint64_t seed) : root_(std::move(root)), rng_(seed), pool_(8u << 20) {
    // Text-like bytes (letters, spaces, newlines) so files look like sources.
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz  \n{}();=.,_0123456789ABCDEFGHIJ";
    // A second stream with its own start state fills the pool, so the millions of draws here leave
    // rng_ untouched and the pool size does not influence names or file sizes.
    bench::Rng r(seed ^ 0x5bd1e995ULL);
    for (char& ch : pool_) ch = alphabet[r.next() % alphabet.size()];
  }

  const bench::Counts& counts() const { return c_; }

  // Works once per object and needs a root that does not exist yet, because make_dir stops the
  // program on an existing folder. The order of the calls below is part of the result, since they
  // all consume the same stream.
  void build() {
    bench::make_dir(root_, c_);
    c_.dirs = 0;  // the home folder itself is not one of its entries
    dotfiles();
    documents();
    // The index makes each project folder unique through its "-0", "-1" suffix, and it also
    // decides which optional parts a project gets.
    for (int i = 0; i < 50; ++i) node_project(i);
    for (int i = 0; i < 20; ++i) rust_project(i);
    for (int i = 0; i < 30; ++i) python_project(i);
    for (int i = 0; i < 10; ++i) go_project(i);
    for (int i = 0; i < 6; ++i) jvm_project(i);
    go_module_cache();
    npm_cache();
    cargo_home();
    user_caches();
  }

 private:
  // ---- primitives ----
  std::string word(int min_syllables = 2, int max_syllables = 3) {
    // One draw picks the length and one more is spent per syllable. Two syllables give at most 48
    // * 48 = 2304 names, so repeats are normal and callers must check for a name that is already
    // taken.
    int n = static_cast<int>(
        rng_.range(static_cast<std::uint64_t>(min_syllables), static_cast<std::uint64_t>(max_syllables)));
    std::string w;
    for (int i = 0; i < n; ++i) w += kSyllables[rng_.next() % kSyllables.size()];
    return w;
  }
  // Spends one draw per digit. Long results are in practice unique, so callers test only the short
  // ones with exists() before creating them.
  std::string hex(int digits) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < digits; ++i) s += d[rng_.next() % 16];
    return s;
  }
  // Everything below works with paths relative to the root, without a leading slash; this is where
  // they become real paths.
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // The parent must exist and the folder itself must not, otherwise the program stops. Use dirs()
  // where either is uncertain.
  void dir(const std::string& rel) { bench::make_dir(path(rel), c_); }
  // Creates missing parents and accepts folders that are already there; only the newly made ones
  // are counted.
  void dirs(const std::string& rel) { bench::make_dirs(root_, rel, c_); }
  // A file size, drawn from the stream only once the path is known: the
  // order in which a call's arguments are evaluated is unspecified, so no
  // argument may draw from the stream next to another that does.
  struct Size {
    // Equal bounds make file() return exactly n, yet the size draw still happens, so a fixed size
    // moves the stream as far as a random one.
    Size(std::uint64_t n) : lo(n), hi(n) {}  // NOLINT: a fixed size reads best as a plain number
    Size(std::uint64_t l, std::uint64_t h, bool log_scale) : lo(l), hi(h), log(log_scale) {}
    std::uint64_t lo, hi;
    bool log = false;
  };
  static Size uniform(std::uint64_t lo, std::uint64_t hi) { return {lo, hi, false}; }
  static Size logs(std::uint64_t lo, std::uint64_t hi) { return {lo, hi, true}; }
  static Size tiny() { return uniform(16, 240); }
  // log_size picks a power of two first and clamps afterwards. Here the powers run from 128 to
  // 4096: a draw of 128 to 159 becomes 160, and one from 6145 to 8191 becomes 6144, so the upper
  // limit itself is a frequent size.
  static Size small() { return logs(160, 6144); }
  static Size medium() { return logs(4096, 65536); }
  // The top power equals the upper limit, so whenever it is picked the clamp gives exactly 1 MiB.
  // That happens for about one file in five, as the powers run from 2^16 to 2^20. medium() behaves
  // the same way at 64 KiB.
  static Size large() { return logs(65536, 1u << 20); }

  // The parent folder must exist and the name must be free: write_file creates exclusively and
  // stops the program otherwise. Takes two draws, the size and then the offset.
  void file(const std::string& rel, Size s) {
    std::uint64_t size = s.log ? rng_.log_size(s.lo, s.hi) : rng_.range(s.lo, s.hi);
    // Without this cap a size above the pool's would make the subtraction in the next statement
    // wrap around and the slice run past the pool.
    size = std::min<std::uint64_t>(size, pool_.size());
    // The last allowed offset is the one where the slice ends exactly at the pool's end. For an
    // empty file it may equal the pool size, which is harmless as nothing is read.
    std::uint64_t offset = rng_.range(0, pool_.size() - size);
    bench::write_file(path(rel), pool_.data() + offset, static_cast<std::size_t>(size), c_);
  }
  // The target is stored as given and need not exist. A relative target is resolved from the
  // folder that holds the link, not from the root.
  void symlink(const std::string& target, const std::string& rel) {
    if (::symlink(target.c_str(), path(rel).c_str()) != 0) bench::die("symlink", path(rel));
    ++c_.symlinks;
  }
  // A source tree of about `files` files, folders up to `depth` levels deep.
  void source_tree(const std::string& rel, int files, int depth, std::vector<std::string_view> exts) {
    dirs(rel);
    // The starting folder is always in the list, so the modulo picks below have something to
    // choose from.
    std::vector<std::string> folders = {rel};
    for (int i = 0; i < files; ++i) {
      // With depth 0 the test ends before the draw, so a flat tree spends nothing on folder
      // decisions.
      if (depth > 0 && rng_.chance(12)) {
        const std::string& parent = folders[rng_.next() % folders.size()];
        // Counts slashes to get the level below rel. For rel "notes" and depth 3, "notes/a/b" is
        // at level 2 and may get a subfolder, while "notes/a/b/c" is at level 3 and may not.
        if (std::count(parent.begin(), parent.end(), '/') - std::count(rel.begin(), rel.end(), '/') < depth) {
          // A copy, not a reference: parent points into folders, and the push_back below may move
          // that storage.
          std::string sub = parent + "/" + word();
          // A repeated name is dropped here because dir() would stop the program on it.
          if (std::find(folders.begin(), folders.end(), sub) == folders.end()) {
            dir(sub);
            folders.push_back(sub);
          }
        }
      }
      const std::string& where = folders[rng_.next() % folders.size()];
      std::string name = where + "/" + word();
      // Kept apart from the statement above so that word() draws before the extension does; within
      // one expression the order would be up to the compiler.
      name += exts[rng_.next() % exts.size()];
      // A taken name is skipped, not redrawn, which is why a tree can end up with fewer than
      // `files` files.
      if (!exists(name)) file(name, small());
    }
  }
  // Uses lstat, so a symbolic link counts as present even when its target is missing. Any failure
  // reads as absent, and the creation that follows then reports the real error.
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }

  // Imitates only the names, layout and sizes of a repository; the contents are slices of the
  // pool. rel must be new and its parent present.
  void git_dir(const std::string& rel, int objects) {
    dir(rel);
    file(rel + "/HEAD", 23);
    file(rel + "/config", tiny());
    file(rel + "/description", 73);
    file(rel + "/index", medium());
    dirs(rel + "/refs/heads");
    file(rel + "/refs/heads/main", 41);
    dirs(rel + "/logs");
    file(rel + "/logs/HEAD", small());
    dir(rel + "/hooks");
    for (std::string_view hook : {"pre-commit.sample", "pre-push.sample", "commit-msg.sample", "update.sample"})
      file(rel + "/hooks/" + std::string(hook), small());
    dir(rel + "/objects");
    for (int i = 0; i < objects; ++i) {
      // Two digits allow 256 fan-out folders, so objects often land in one that exists already.
      // Together with the 38 digits of the file name they form a 40-digit object name.
      std::string fan = rel + "/objects/" + hex(2);
      if (!exists(fan)) dir(fan);
      file(fan + "/" + hex(38), small());
    }
  }

  // ---- the home folder's parts ----
  void dotfiles() {
    for (std::string_view f : {".bashrc", ".profile", ".gitconfig", ".bash_history", ".viminfo"})
      file(std::string(f), small());
    dirs(".config");
    for (int i = 0; i < 40; ++i) {
      std::string app = ".config/" + word();
      // A repeated application name is passed over, so 40 is the upper limit and not the exact
      // count.
      if (exists(app)) continue;
      dir(app);
      int n = static_cast<int>(rng_.range(2, 12));
      for (int j = 0; j < n; ++j) {
        std::string f = app + "/" + word() + (j % 2 ? ".json" : ".conf");
        if (!exists(f)) file(f, small());
      }
    }
    dirs(".local/share");
    for (int i = 0; i < 30; ++i) {
      std::string app = ".local/share/" + word();
      if (exists(app)) continue;
      source_tree(app, static_cast<int>(rng_.range(5, 40)), 2, {".db", ".json", ".txt", ".cache"});
    }
    // AI-tool data the catalogue looks for.
    dirs(".claude/projects");
    for (int i = 0; i < 6; ++i) {
      std::string p = ".claude/projects/-home-user-projects-" + word();
      if (exists(p)) continue;
      dir(p);
      for (int j = 0; j < 8; ++j) {
        std::string session = p + "/" + hex(8);
        // A separate statement, because hex(8) and hex(4) both draw and their order within one
        // expression is not fixed.
        session += "-" + hex(4) + ".jsonl";
        file(session, medium());
      }
    }
    for (std::string_view d : {"debug", "shell-snapshots", "todos"}) {
      // Plain dir() is enough here: the parent .claude was made by the dirs() call for the
      // projects folder above.
      dir(".claude/" + std::string(d));
      for (int j = 0; j < 12; ++j) file(".claude/" + std::string(d) + "/" + hex(12) + ".txt", small());
    }
    file(".claude/history.jsonl", medium());
    dirs(".codex/sessions/2024/06");
    for (int j = 0; j < 40; ++j) file(".codex/sessions/2024/06/rollout-" + hex(10) + ".jsonl", medium());
    file(".codex/history.jsonl", medium());
  }

  void documents() {
    // The privacy-scoped folders: walked by du and gdu, left alone by our
    // scan unless the user allows them.
    source_tree("Documents", 9000, 4, {".txt", ".md", ".pdf", ".docx", ".odt", ".csv", ".xlsx"});
    dir("Pictures");
    for (int i = 0; i < 40; ++i) {
      std::string album = "Pictures/" + word();
      if (exists(album)) continue;
      dir(album);
      for (int j = 0; j < 30; ++j) {
        std::string f = album + "/IMG_" + hex(6) + ".jpg";
        if (!exists(f)) file(f, logs(8192, 131072));
      }
    }
    source_tree("Downloads", 200, 1, {".zip", ".pdf", ".tar.gz", ".deb", ".png"});
    // Depth 0 puts every file directly into the folder.
    source_tree("Desktop", 40, 0, {".txt", ".desktop", ".png"});
    source_tree("Music", 300, 2, {".flac", ".mp3", ".m3u"});
    // Ordinary documents outside the scoped folders, walked by every program.
    source_tree("notes", 3000, 3, {".md", ".txt", ".org"});
  }

  void node_project(int i) {
    std::string p = "projects/web/" + word() + "-" + std::to_string(i);
    dirs(p);
    file(p + "/package.json", small());
    file(p + "/package-lock.json", logs(20000, 200000));
    file(p + "/README.md", small());
    file(p + "/.gitignore", tiny());
    file(p + "/tsconfig.json", small());
    source_tree(p + "/src", static_cast<int>(rng_.range(50, 110)), 3, {".ts", ".tsx", ".js", ".css", ".json"});
    source_tree(p + "/public", static_cast<int>(rng_.range(3, 12)), 1, {".svg", ".png", ".ico"});
    git_dir(p + "/.git", static_cast<int>(rng_.range(80, 200)));

    std::string nm = p + "/node_modules";
    dir(nm);
    file(nm + "/.package-lock.json", medium());
    // Names already used in this node_modules. Both a repeated pool slot and two slots that spell
    // the same name are caught through it.
    std::set<std::string> taken;
    int packages = static_cast<int>(rng_.range(130, 175));
    std::vector<std::string> names;
    for (int k = 0; k < packages; ++k) {
      // A shared pool of package names, as projects share dependencies.
      bench::Rng pick(0xabcdefULL + rng_.next() % 700);
      std::string name;
      // The name and the scope come from `pick`, whose seed is one of 700 values, so a given slot
      // spells the same package in every project. With 150 draws, about 135 different slots are to
      // be expected; the repeats are dropped below.
      for (int s = 0; s < 3; ++s) name += kSyllables[pick.next() % kSyllables.size()];
      if (pick.chance(12)) {
        std::string scope = "@" + std::string(kSyllables[pick.next() % 12]);
        // node_package creates just its own folder, so the scope folder has to be there first.
        // Several packages may share a scope.
        if (!exists(nm + "/" + scope)) dir(nm + "/" + scope);
        name = scope + "/" + name;
      }
      if (!taken.insert(name).second) continue;
      names.push_back(name);
      // True lets this package carry a nested node_modules of its own.
      node_package(nm + "/" + name, true);
    }
    dir(nm + "/.bin");
    for (int k = 0; k < 5 && k < static_cast<int>(names.size()); ++k) {
      std::string bin = names[static_cast<std::size_t>(k)];
      // A scoped name contains a slash: "@ka/lomine" becomes "@ka-lomine", so that the link sits
      // directly in .bin. The target below keeps the slash, as it is a real path.
      std::replace(bin.begin(), bin.end(), '/', '-');
      symlink("../" + names[static_cast<std::size_t>(k)] + "/index.js", nm + "/.bin/" + bin);
    }

    // The extras depend on the index and not on chance, so their number is the same for every
    // seed: 17 of the 50 projects get a dist folder, and project 0 gets every extra.
    if (i % 3 == 0) source_tree(p + "/dist", static_cast<int>(rng_.range(10, 30)), 1, {".js", ".map", ".css"});
    if (i % 5 == 0) {
      source_tree(p + "/.next/cache", static_cast<int>(rng_.range(20, 60)), 2, {".pack", ".json"});
      source_tree(p + "/.next/server", static_cast<int>(rng_.range(5, 15)), 1, {".js"});
    }
    if (i % 7 == 0) source_tree(p + "/build", static_cast<int>(rng_.range(10, 20)), 1, {".js", ".html"});
    if (i % 10 == 0) file(p + "/dist.zip", large());
    if (i % 12 == 0) file(p + "/.aider.chat.history.md", medium());
  }

  // Creates rel itself, so rel must be free and its parent present. index.js is written
  // unconditionally, because the .bin links point to it.
  void node_package(const std::string& rel, bool may_nest) {
    dir(rel);
    file(rel + "/package.json", small());
    file(rel + "/index.js", small());
    if (rng_.chance(80)) file(rel + "/README.md", small());
    if (rng_.chance(70)) file(rel + "/LICENSE", uniform(1000, 1100));
    if (rng_.chance(40)) file(rel + "/index.d.ts", small());
    source_tree(rel + "/lib", static_cast<int>(rng_.range(2, 26)), 2, {".js", ".d.ts", ".json", ".map"});
    if (rng_.chance(30)) source_tree(rel + "/dist", static_cast<int>(rng_.range(3, 10)), 0, {".js", ".mjs", ".cjs"});
    // Nested packages are made with may_nest false, which ends the recursion after one level. For
    // them the chance is not drawn at all.
    if (may_nest && rng_.chance(15)) {
      dir(rel + "/node_modules");
      int n = static_cast<int>(rng_.range(1, 3));
      for (int k = 0; k < n; ++k) {
        std::string sub = rel + "/node_modules/" + word(3, 3);
        if (!exists(sub)) node_package(sub, false);
      }
    }
  }

  void rust_project(int i) {
    std::string name = word();
    std::string p = "projects/rust/" + name + "-" + std::to_string(i);
    dirs(p);
    file(p + "/Cargo.toml", small());
    file(p + "/Cargo.lock", medium());
    file(p + "/README.md", small());
    source_tree(p + "/src", static_cast<int>(rng_.range(15, 45)), 2, {".rs"});
    source_tree(p + "/tests", static_cast<int>(rng_.range(2, 8)), 0, {".rs"});
    git_dir(p + "/.git", static_cast<int>(rng_.range(60, 140)));

    std::string t = p + "/target";
    dir(t);
    file(t + "/CACHEDIR.TAG", 177);
    file(t + "/.rustc_info.json", small());
    // Every project has a debug profile; every fourth, five of the 20, also has a release profile,
    // which is smaller and has no incremental folder.
    rust_profile(t + "/debug", name, static_cast<int>(rng_.range(80, 140)), true);
    if (i % 4 == 0) rust_profile(t + "/release", name, static_cast<int>(rng_.range(60, 100)), false);
  }

  void rust_profile(const std::string& rel, const std::string& crate, int deps, bool incremental) {
    dir(rel);
    for (std::string_view d : {"/build", "/deps", "/examples", "/.fingerprint"}) dir(rel + std::string(d));
    for (int k = 0; k < deps; ++k) {
      std::string dep = word(2, 3);
      dep += "-" + hex(16);
      // The fingerprint folder stands for the whole dependency: it is made for each one below, so
      // testing it alone protects all the files that share this name.
      if (exists(rel + "/.fingerprint/" + dep)) continue;
      file(rel + "/deps/lib" + dep + ".rlib", logs(8192, 98304));
      file(rel + "/deps/lib" + dep + ".rmeta", logs(2048, 24576));
      file(rel + "/deps/" + dep + ".d", small());
      dir(rel + "/.fingerprint/" + dep);
      // Cuts off the hash: "kalo-" plus 16 digits becomes "kalo". This works because no syllable
      // contains a hyphen.
      file(rel + "/.fingerprint/" + dep + "/lib-" + dep.substr(0, dep.find('-')), 16);
      file(rel + "/.fingerprint/" + dep + "/lib-" + dep.substr(0, dep.find('-')) + ".json", small());
      file(rel + "/.fingerprint/" + dep + "/dep-lib-" + dep.substr(0, dep.find('-')), tiny());
      if (rng_.chance(50)) file(rel + "/.fingerprint/" + dep + "/invoked.timestamp", 48);
      if (rng_.chance(20)) {
        std::string b = rel + "/build/" + dep;
        dir(b);
        file(b + "/build-script-build", logs(65536, 262144));
        file(b + "/output", tiny());
        file(b + "/root-output", tiny());
        file(b + "/stderr", 0);
      }
    }
    file(rel + "/" + crate, large());
    file(rel + "/" + crate + ".d", small());
    if (incremental) {
      dir(rel + "/incremental");
      for (int s = 0; s < 2; ++s) {
        std::string session = rel + "/incremental/" + crate + "-" + hex(13);
        dir(session);
        std::string work = session + "/s-" + hex(10);
        work += "-" + hex(12);
        dir(work);
        int objects = static_cast<int>(rng_.range(100, 220));
        for (int k = 0; k < objects; ++k) {
          std::string f = work + "/" + hex(8) + ".o";
          if (!exists(f)) file(f, logs(512, 16384));
        }
        file(work + "/dep-graph.bin", medium());
        file(work + "/query-cache.bin", medium());
        file(session + "/s-" + hex(10) + ".lock", 0);
      }
    }
  }

  void python_project(int i) {
    std::string name = word();
    std::string p = "projects/py/" + name + "-" + std::to_string(i);
    dirs(p);
    file(p + "/pyproject.toml", small());
    file(p + "/requirements.txt", small());
    file(p + "/README.md", small());
    if (i % 3 == 0) file(p + "/setup.cfg", small());
    git_dir(p + "/.git", static_cast<int>(rng_.range(40, 100)));

    // Filled by the package, its subpackages and the tests, and read by the mypy cache below, so
    // those calls have to come first. It holds bare module names without their folders.
    std::vector<std::string> modules;
    python_package(p + "/" + name, static_cast<int>(rng_.range(3, 8)), modules);
    dir(p + "/tests");
    python_modules(p + "/tests", static_cast<int>(rng_.range(5, 15)), modules, "test_");

    dirs(p + "/.pytest_cache/v/cache");
    file(p + "/.pytest_cache/README.md", 302);
    file(p + "/.pytest_cache/.gitignore", 37);
    file(p + "/.pytest_cache/CACHEDIR.TAG", 191);
    file(p + "/.pytest_cache/v/cache/nodeids", small());
    file(p + "/.pytest_cache/v/cache/lastfailed", small());
    if (i % 2 == 0) {
      dirs(p + "/.mypy_cache/3.11/" + name);
      for (const std::string& m : modules) {
        std::string base = p + "/.mypy_cache/3.11/" + name + "/" + m;
        // Modules of the same name in different folders collapse to one cache entry here; the
        // second must be skipped.
        if (exists(base + ".meta.json")) continue;
        file(base + ".meta.json", small());
        file(base + ".data.json", medium());
      }
    }
    // The empty extension leaves bare words as file names. With depth 0 there are no subfolders
    // whose names they could clash with.
    if (i % 3 == 0) source_tree(p + "/.ruff_cache/0.4.4", static_cast<int>(rng_.range(5, 15)), 0, {""});

    // A virtual environment with its site-packages.
    std::string venv = p + "/.venv";
    dir(venv);
    file(venv + "/pyvenv.cfg", 120);
    dir(venv + "/bin");
    for (std::string_view f : {"activate", "activate.csh", "activate.fish", "pip", "pip3"})
      file(venv + "/bin/" + std::string(f), small());
    symlink("/usr/bin/python3", venv + "/bin/python");
    // Resolves in two steps: python3 leads to its neighbour python, which leads to the absolute
    // path above.
    symlink("python", venv + "/bin/python3");
    std::string site = venv + "/lib/python3.11/site-packages";
    dirs(site);
    int packages = static_cast<int>(rng_.range(15, 30));
    for (int k = 0; k < packages; ++k) {
      // One of 120 fixed seeds, so environments share packages. The same `pick` later supplies the
      // version number, which ties a slot to both its name and its version in every project.
      bench::Rng pick(0x77ULL + rng_.next() % 120);
      std::string pkg;
      for (int s = 0; s < 2; ++s) pkg += kSyllables[pick.next() % kSyllables.size()];
      // Also protects the dist-info folder below, whose name starts with the package name.
      if (exists(site + "/" + pkg)) continue;
      // python_package has to append its module names somewhere; for installed packages they are
      // not needed.
      std::vector<std::string> ignored;
      python_package(site + "/" + pkg, static_cast<int>(rng_.range(0, 4)), ignored);
      std::string info = fmt::format("{}/{}-1.{}.0.dist-info", site, pkg, pick.next() % 20);
      dir(info);
      for (std::string_view f : {"METADATA", "RECORD", "WHEEL", "INSTALLER", "top_level.txt"})
        file(info + "/" + std::string(f), small());
    }
  }

  // A package folder with modules, their bytecode, and `subpackages` more.
  void python_package(const std::string& rel, int subpackages, std::vector<std::string>& modules) {
    dir(rel);
    python_modules(rel, static_cast<int>(rng_.range(3, 14)), modules, "");
    for (int k = 0; k < subpackages; ++k) {
      // Subpackages are created with a count of 0, so the nesting stops one level down. Their
      // modules are added to the same list.
      std::string sub = rel + "/" + word();
      if (!exists(sub)) python_package(sub, 0, modules);
    }
  }

  // The folder must exist and must not have been filled before, since __init__.py and __pycache__
  // are created without a check.
  void python_modules(const std::string& rel, int n, std::vector<std::string>& modules, std::string_view prefix) {
    file(rel + "/__init__.py", tiny());
    dir(rel + "/__pycache__");
    file(rel + "/__pycache__/__init__.cpython-311.pyc", small());
    for (int k = 0; k < n; ++k) {
      std::string m = std::string(prefix) + word();
      // Testing the source file is enough, because source and bytecode are written as a pair.
      if (exists(rel + "/" + m + ".py")) continue;
      file(rel + "/" + m + ".py", small());
      file(rel + "/__pycache__/" + m + ".cpython-311.pyc", logs(512, 8192));
      modules.push_back(m);
    }
  }

  void go_project(int i) {
    std::string name = word();
    std::string p = "projects/go/" + name + "-" + std::to_string(i);
    dirs(p);
    file(p + "/go.mod", small());
    file(p + "/go.sum", medium());
    file(p + "/main.go", small());
    source_tree(p + "/cmd/" + name, 3, 0, {".go"});
    source_tree(p + "/internal", static_cast<int>(rng_.range(15, 40)), 2, {".go", "_test.go"});
    if (i % 2 == 0) git_dir(p + "/.git", static_cast<int>(rng_.range(40, 90)));
    dir(p + "/bin");
    // The sizes start from powers 2^18 to 2^21, and the top one is clamped to the limit, so about
    // one binary in four is exactly 2 MiB.
    file(p + "/bin/" + name, logs(262144, 2u << 20));
    file(p + "/bin/" + name + "-tool", logs(262144, 2u << 20));
  }

  void jvm_project(int i) {
    std::string name = word();
    bool maven = i % 2 == 0;
    std::string p = "projects/jvm/" + name + "-" + std::to_string(i);
    dirs(p);
    source_tree(p + "/src/main/java/com/example/" + name, static_cast<int>(rng_.range(20, 50)), 2, {".java"});
    std::string out = p + (maven ? "/target" : "/build");
    if (maven) {
      file(p + "/pom.xml", small());
    } else {
      file(p + "/build.gradle", small());
      file(p + "/settings.gradle", tiny());
    }
    source_tree(out + "/classes/com/example/" + name, static_cast<int>(rng_.range(40, 90)), 2, {".class"});
    // The class tree above has already created `out`. For Maven this call therefore changes
    // nothing; for Gradle it adds the libs folder the jar goes into.
    dirs(out + (maven ? "" : "/libs"));
    file(out + (maven ? "/" : "/libs/") + name + ".jar", large());
  }

  void go_module_cache() {
    std::string mod = "go/pkg/mod";
    dirs(mod + "/cache/download");
    for (int m = 0; m < 250; ++m) {
      std::string org = word(2, 2);
      std::string repo = word();
      // Drawn into variables first: as arguments of one format call, the two numbers could be
      // drawn in either order.
      std::uint64_t minor = rng_.range(0, 30);
      std::uint64_t patch = rng_.range(0, 9);
      std::string version = fmt::format("v1.{}.{}", minor, patch);
      std::string module = "github.com/" + org + "/" + repo;
      std::string at = mod + "/" + module + "@" + version;
      if (exists(at)) continue;
      dirs(at);
      file(at + "/go.mod", small());
      file(at + "/LICENSE", uniform(1000, 11000));
      file(at + "/README.md", small());
      int packages = static_cast<int>(rng_.range(3, 14));
      for (int k = 0; k < packages; ++k) {
        std::string pkg = at + "/" + word();
        if (rng_.chance(30)) {
          pkg += '/';
          pkg += word();
        }
        // A package may sit inside an earlier one, but a path that already exists, even as the
        // mere parent of a two-level package, is passed over.
        if (exists(pkg)) continue;
        dirs(pkg);
        int n = static_cast<int>(rng_.range(3, 14));
        for (int f = 0; f < n; ++f) {
          std::string g = pkg + "/" + word() + (f % 3 == 0 ? "_test.go" : ".go");
          if (!exists(g)) file(g, small());
        }
      }
      std::string dl = mod + "/cache/download/" + module + "/@v";
      dirs(dl);
      file(dl + "/list", 8);
      file(dl + "/" + version + ".info", 60);
      file(dl + "/" + version + ".mod", small());
      file(dl + "/" + version + ".zip", logs(16384, 524288));
      file(dl + "/" + version + ".ziphash", 47);
    }
  }

  void npm_cache() {
    std::string c = ".npm/_cacache";
    dirs(c + "/content-v2/sha512");
    dirs(c + "/index-v5");
    for (int k = 0; k < 9000; ++k) {
      std::string h = hex(128);
      // The first two pairs of digits become folders and the other 124 digits the file name. With
      // 65536 possible leaf folders for 9000 entries, most files get a leaf to themselves, which
      // makes this part rich in folders.
      std::string d = c + "/content-v2/sha512/" + h.substr(0, 2) + "/" + h.substr(2, 2);
      dirs(d);
      file(d + "/" + h.substr(4), logs(512, 32768));
      std::string ih = hex(64);
      std::string id = c + "/index-v5/" + ih.substr(0, 2) + "/" + ih.substr(2, 2);
      dirs(id);
      file(id + "/" + ih.substr(4), uniform(300, 900));
    }
    dirs(".npm/_logs");
    // The loop digit is appended to a fixed 1, so ten values yield the two-digit days 10 to 19.
    for (int k = 0; k < 10; ++k)
      file(".npm/_logs/2024-06-1" + std::to_string(k) + "T10_00_00_000Z-debug-0.log", medium());
    file(".npm/_update-notifier-last-checked", 0);
  }

  void cargo_home() {
    std::string reg = ".cargo/registry";
    std::string index = "index.crates.io-6f17d22bba15001f";
    dirs(reg + "/cache/" + index);
    dirs(reg + "/src/" + index);
    dirs(reg + "/index/" + index + "/.cache");
    for (int k = 0; k < 260; ++k) {
      std::string crate = word(2, 3);
      std::uint64_t minor = rng_.range(1, 30);
      std::uint64_t patch = rng_.range(0, 9);
      crate += fmt::format("-0.{}.{}", minor, patch);
      if (exists(reg + "/cache/" + index + "/" + crate + ".crate")) continue;
      file(reg + "/cache/" + index + "/" + crate + ".crate", logs(8192, 262144));
      std::string src = reg + "/src/" + index + "/" + crate;
      dir(src);
      file(src + "/Cargo.toml", small());
      file(src + "/Cargo.toml.orig", small());
      file(src + "/.cargo_vcs_info.json", 94);
      source_tree(src + "/src", static_cast<int>(rng_.range(3, 35)), 2, {".rs"});
      std::string idx = reg + "/index/" + index + "/.cache/" + crate.substr(0, 2);
      dirs(idx);
      // The index entry is named after the crate without its version: "kalo-0.5.3" gives "kalo".
      // Two versions of a crate thus share one entry, hence the check before it is written.
      std::string entry = idx + "/" + crate.substr(0, crate.find('-'));
      if (!exists(entry)) file(entry, small());
    }
    dirs(".cargo/git/checkouts");
    std::string checkout = ".cargo/git/checkouts/" + word();
    // A statement of its own, so that the word is drawn before the digits.
    checkout += "-" + hex(16);
    source_tree(checkout, 60, 2, {".rs", ".toml"});
    dirs(".cargo/bin");
    file(".cargo/bin/cargo-watch", large());
  }

  void user_caches() {
    // pip's HTTP cache nests five one-digit folders.
    std::string pip = ".cache/pip/http-v2";
    dirs(pip);
    for (int k = 0; k < 1500; ++k) {
      std::string h = hex(56);
      // One folder for each of the first five digits, while the file keeps the full hash as its
      // name. There are 16^5 = 1048576 possible leaves for 1500 files, so nearly every file brings
      // new folders with it.
      std::string d = pip + "/" + h.substr(0, 1) + "/" + h.substr(1, 1) + "/" + h.substr(2, 1) + "/" + h.substr(3, 1) +
                      "/" + h.substr(4, 1);
      dirs(d);
      file(d + "/" + h, logs(512, 131072));
    }
    std::string gb = ".cache/go-build";
    dirs(gb);
    file(gb + "/README", 223);
    file(gb + "/trim.txt", 10);
    for (int k = 0; k < 3200; ++k) {
      std::string h = hex(64);
      // Just 256 folders for 3200 files, or 12 to 13 in each: the crowded counterpart to the
      // sparse pip cache above.
      std::string d = gb + "/" + h.substr(0, 2);
      if (!exists(d)) dir(d);
      file(d + "/" + h + (k % 2 ? "-a" : "-d"), logs(128, 65536));
    }
    source_tree(".cache/thumbnails/normal", 900, 0, {".png"});
    source_tree(".cache/fontconfig", 40, 0, {".cache-8"});
  }

  std::string root_;
  // The stream behind every name, size and choice; the pool's contents are the one thing not drawn
  // from it.
  bench::Rng rng_;
  // Raised by the bench helpers and by symlink(), and only after the operation succeeded.
  bench::Counts c_;
  // Not modified after the constructor, so a slice depends only on the seed, the offset and the
  // size.
  std::vector<char> pool_;
};

// Printed by --version and written as the marker's first line. It holds both the version and the
// seed, so comparing the two lines shows whether an existing tree matches.
std::string version_line(std::uint64_t seed) { return fmt::format("vantor-bench-home {} seed {}", kVersion, seed); }

}  // namespace

int main(int argc, char** argv) {
  return bench::generator_main(
      argc, argv, "gen_home", kDefaultSeed, version_line, [](const std::string& partial, std::uint64_t seed) {
        Home home(partial, seed);
        home.build();
        // A reference to the live counters, so it has to be read after build(). Reaching this
        // point means every write succeeded, since the helpers exit on failure.
        const bench::Counts& c = home.counts();
        fmt::print("{}: {} files, {} folders, {} links, {:.1f} MiB\n",
                   partial,
                   c.files,
                   c.dirs,
                   c.symlinks,
                   static_cast<double>(c.bytes) / (1 << 20));
        // Becomes the marker's text after the version line. generator_main writes it once the
        // partial tree has been renamed to its final name.
        return fmt::format("files {}\ndirs {}\nsymlinks {}\nbytes {}\n", c.files, c.dirs, c.symlinks, c.bytes);
      });
}
