/*
 * Checks the page files built into the program from two sides. One group of tests decodes the
 * embedded table, compares it with the page folder on disk, and asks serve_file for paths to check
 * status, type and body. The other group runs the build's node scripts as child processes and
 * judges them by exit code, log text and the C++ they write. Each script run has a temporary
 * folder of its own, so no run sees what another left. The paths to the page, the sources, node
 * and the tools come in as VANTOR_TEST_ macros, which the build has to define.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "manifest/embedded.h"
#include "manifest/serve.h"
#include "support.h"

namespace vantor::manifest {
namespace {

using orlo::testing::read_file;
using orlo::testing::TempDir;
using orlo::testing::write_file;

// Table keys begin with a slash, so this folder and a key join into a file path by plain
// concatenation.
const std::string kPageDir = VANTOR_TEST_PAGE_DIR;

// Looks a key up in the real table and hands out the entry itself. A missing key throws, which
// fails the calling test with the key in the message instead of dereferencing null.
const EmbeddedFile& entry(std::string_view key) {
  const EmbeddedFile* f = find_file(embedded_files(), key);
  if (f == nullptr) throw std::runtime_error("not embedded: " + std::string(key));
  return *f;
}

// Spells each regular file below dir the way the table does: relative to dir, with forward slashes
// and a leading slash, so assets/a.js becomes /assets/a.js. Folders themselves give no key.
std::set<std::string> keys_of_folder(const std::string& dir) {
  std::set<std::string> keys;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) keys.insert("/" + std::filesystem::relative(e.path(), dir).generic_string());
  }
  return keys;
}

TEST(EmbeddedFiles, HoldEveryFileOfThePageFolderExactly) {
  const auto table = embedded_files();
  std::set<std::string> keys;
  for (const EmbeddedFile& f : table) keys.insert(std::string(f.key));
  EXPECT_EQ(keys, keys_of_folder(kPageDir));
  // is_sorted lets equal neighbours pass, so a doubled key is caught by the size comparison after
  // it, where the set has dropped the copy.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.key < b.key; }));
  EXPECT_EQ(keys.size(), table.size()) << "a key is there twice";

  for (const EmbeddedFile& f : table) {
    auto bytes = decode(f);
    // Has to stop the test on failure, since the lines below read through the result.
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), f.length) << f.key;
    EXPECT_EQ(XXH3_64bits(bytes->data(), bytes->size()), f.xxh3) << f.key;
    EXPECT_EQ(*bytes, read_file(kPageDir + std::string(f.key))) << f.key;
    // Compares addresses: the lookup must return this very entry, not one that merely has equal
    // contents.
    EXPECT_EQ(find_file(table, f.key), &f);
  }
}

TEST(EmbeddedFiles, FaviconAndLogoShareOneStreamOfTheArtwork) {
  const EmbeddedFile& favicon = entry("/favicon.svg");
  const EmbeddedFile& logo = entry("/logo.svg");
  // Compares the stream pointers, not the bytes, so two equal copies of the artwork would fail
  // here.
  EXPECT_EQ(favicon.stream.data(), logo.stream.data());
  EXPECT_EQ(favicon.stream.size(), logo.stream.size());
  EXPECT_EQ(serve_file("/favicon.svg").body, serve_file("/logo.svg").body);
  const std::string artwork_path = std::string(VANTOR_TEST_SOURCE_DIR) + "/web/public/logo.svg";
  // The skip returns from the test, so everything after it runs only where the page sources are
  // present.
  if (!std::filesystem::exists(artwork_path)) GTEST_SKIP() << "no page sources here";
  const std::string artwork = read_file(artwork_path);
  EXPECT_EQ(serve_file("/logo.svg").body, artwork);
  // The placeholder page carries its own copies; they must not drift.
  EXPECT_EQ(read_file(std::string(VANTOR_TEST_SOURCE_DIR) + "/app/placeholder/logo.svg"), artwork);
  EXPECT_EQ(read_file(std::string(VANTOR_TEST_SOURCE_DIR) + "/app/placeholder/favicon.svg"), artwork);

  // Any two other files share a stream only when their bytes are the same.
  const auto table = embedded_files();
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      // Length and hash stand in for the decoded bytes. Comparing the two booleans checks both
      // directions: equal contents must share a stream, and different contents must not.
      const bool same_bytes = table[i].length == table[j].length && table[i].xxh3 == table[j].xxh3;
      EXPECT_EQ(table[i].stream.data() == table[j].stream.data(), same_bytes) << table[i].key << " " << table[j].key;
    }
  }
}

TEST(EmbeddedFiles, EntryDocumentNamesOnlyEmbeddedFilesAndCarriesItsPolicy) {
  const std::string html = serve_file("/index.html").body;
  // Captures only references that start with a slash, which is also how the keys are written. The
  // raw string needs its own delimiter because the pattern contains a parenthesis followed by a
  // quote.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  std::size_t found = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
    ++found;
    EXPECT_NE(find_file(embedded_files(), (*it)[1].str()), nullptr) << (*it)[1].str();
  }
  // Without this, a document in which the pattern matched nothing would pass the loop unchecked.
  EXPECT_GE(found, 1u) << "the entry document loads no script";

  // Stops after the quote that closes the content, so the tag may end in either > or />.
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(entry_policy()) + "\"";
  const auto head = html.find("<head>");
  ASSERT_NE(head, std::string::npos);
  // Six is the length of <head>. The first character after it that is neither a space nor a
  // newline must be where the policy tag starts. If the tag is missing, find gives npos and the
  // comparison fails as well.
  EXPECT_EQ(html.find_first_not_of(" \n", head + 6), html.find(meta));
  EXPECT_EQ(entry_policy().substr(0, 19), "default-src 'self';");
  // Browsers ignore frame-ancestors in a meta tag, so that directive can only take effect through
  // the header.
  EXPECT_EQ(header_policy(), std::string(entry_policy()) + "; frame-ancestors 'none'");
}

TEST(ServeFile, AnswersTheEntryDocumentForTheRoot) {
  const std::string html = read_file(kPageDir + "/index.html");
  for (const char* path : {"/", "/index.html"}) {
    const Response r = serve_file(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.body, html) << path;
  }
  const Response logo = serve_file("/logo.svg");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.content_type, "image/svg+xml");
}

TEST(ServeFile, RefusesPathsThatCouldLeaveThePageOrNameAFileTwice) {
  // The entry with an explicit length keeps its NUL: /index.html has 11 characters and the NUL is
  // the twelfth. Built from the literal alone, the view would end before the NUL and name the real
  // entry document.
  const std::string_view refused[] = {
      "/../x",
      "//etc/passwd",
      "/%2e%2e/x",
      "/%2E%2E/index.html",
      "/assets/../index.html",
      "/./index.html",
      "/assets%2findex.html",
      "/assets%2Findex.html",
      "/assets%5c..%5cindex.html",
      "/assets\\..\\index.html",
      "/index.html%00",
      std::string_view("/index.html\0", 12),
      "index.html",
      "",
      "/index.html/",
      "/INDEX.HTML",
      "/index.html?x=1",
      "/missing.js",
      "/assets/",
  };
  for (std::string_view path : refused) {
    const Response r = serve_file(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.body, "Not Found") << path;
  }
  // Only the root is rewritten. Other accepted paths are their own key, and a refused one yields
  // nullopt.
  EXPECT_EQ(request_key("/"), "/index.html");
  EXPECT_EQ(request_key("/assets/a-1.js"), "/assets/a-1.js");
  EXPECT_EQ(request_key("/..."), "/...");  // a name of three dots climbs nowhere
  EXPECT_EQ(request_key("/a/../b"), std::nullopt);
}

TEST(ServeFile, ChoosesTheContentTypeByExtension) {
  // The last dot decides, so /a.js.map is not a script, and /html has no extension at all. Letter
  // case is ignored here, unlike in the file lookup, where /INDEX.HTML is not found.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/chunk.mjs", "text/javascript"},
      {"/assets/index-1a2b3c4d.css", "text/css"},
      {"/logo.svg", "image/svg+xml"},
      {"/a.PNG", "image/png"},
      {"/data.json", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/README", "application/octet-stream"},
      {"/a.js.map", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  for (const auto& [key, type] : types) EXPECT_EQ(content_type_for(key), type) << key;
  EXPECT_EQ(kContentTypeOptionsHeader, "X-Content-Type-Options");
  EXPECT_EQ(kContentTypeOptions, "nosniff");
}

TEST(ServeFile, AnswersABrokenStreamWithAServerError) {
  const EmbeddedFile& logo = entry("/logo.svg");
  // The first stream cannot be decoded. The other two decode properly and keep the right hash, but
  // state a length one byte too small or too large, so the mismatch in length alone has to cause
  // the error. Keys stay in sorted order, as in the real table.
  const EmbeddedFile table[] = {
      {"/a.js", "not brotli at all", 5, 0},
      {"/longer.svg", logo.stream, logo.length - 1, logo.xxh3},
      {"/shorter.svg", logo.stream, logo.length + 1, logo.xxh3},
  };
  for (const char* path : {"/a.js", "/longer.svg", "/shorter.svg"}) {
    const Response r = serve_file(table, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "Internal Server Error");
  }
  // A key that is absent stays a 404 even in a table full of broken entries.
  EXPECT_EQ(serve_file(table, "/c").status, 404);
}

// Runs a node script with arguments; its output lands in `log`. Returns its
// exit code (2 when it crashed or hung).
int run_node(std::vector<std::string> args, const std::string& log) {
  // The program path must come first, because execv below takes argv[0] as the file to run.
  args.insert(args.begin(), VANTOR_TEST_NODE);
  return orlo::testing::run_child(
      [&] {
        // Truncating drops the output of an earlier run. Descriptors 1 and 2 both go to this file,
        // so error messages land in the log too.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 127;
        // The pointers refer into the strings of args, which must stay unchanged until execv. The
        // closing null marks the end of the list, as execv requires.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only if execv failed, since on success it does not return. 127 differs from the
        // 0 and 1 the tests expect, so a node that cannot start never passes for a refusal.
        return 127;
      },
      60);
}

// Embeds the folder page. The result goes to out.cpp and the output to log, both directly in dir;
// callers keep the page in a subfolder so that neither file becomes part of it.
int embed(const TempDir& dir, const std::string& page) {
  return run_node({VANTOR_TEST_EMBED_SCRIPT, "--hash-tool", VANTOR_TEST_XXH3_SUM, "--out", dir / "out.cpp", page},
                  dir / "log");
}

constexpr std::string_view kMeta = R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'" />)";

TEST(PageEmbedding, FailsTheBuildUnlessThePolicyOpensTheHead) {
  struct Case {
    const char* name;
    std::string html;
    bool accepted;
  };
  const std::string meta(kMeta);
  // Only white space may stand between the opening head tag and the policy; even a comment is
  // refused. A policy in a meta tag does not govern what comes before it, so it has to be first.
  const Case cases[] = {
      {"first in head", "<html><head>\n  " + meta + "\n<meta charset=\"UTF-8\"></head></html>", true},
      {"head with attributes", "<html><head lang=\"en\">" + meta + "</head></html>", true},
      {"no policy", "<html><head><meta charset=\"UTF-8\"></head></html>", false},
      {"after the charset", "<html><head><meta charset=\"UTF-8\">" + meta + "</head></html>", false},
      {"after a comment", "<html><head><!-- x -->" + meta + "</head></html>", false},
      {"in the body", "<html><head></head><body>" + meta + "</body></html>", false},
      {"no head", "<html>" + meta + "</html>", false},
      {"empty policy", R"(<html><head><meta http-equiv="Content-Security-Policy" content=""></head></html>)", false},
      {"other header",
       R"(<html><head><meta http-equiv="Content-Security-Policy-Report-Only" content="x"></head></html>)",
       false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so an out.cpp from an accepted case cannot be mistaken for the
    // output of a refused one.
    TempDir dir;
    write_file(dir / "page/index.html", c.html);
    // A refusal is exactly 1. A crash or hang gives 2 and fails the case instead of counting as a
    // refusal.
    EXPECT_EQ(embed(dir, dir / "page"), c.accepted ? 0 : 1) << c.name << ": " << read_file(dir / "log");
    EXPECT_EQ(std::filesystem::exists(dir / "out.cpp"), c.accepted) << c.name;
    if (!c.accepted) {
      // The log must name the policy, which shows the page was refused for that reason and not for
      // some other error.
      EXPECT_NE(read_file(dir / "log").find("Content-Security-Policy"), std::string::npos) << c.name;
    }
  }

  TempDir dir;
  write_file(dir / "page/logo.svg", "<svg/>");
  EXPECT_EQ(embed(dir, dir / "page"), 1);
  EXPECT_NE(read_file(dir / "log").find("has no index.html"), std::string::npos);
}

TEST(PageEmbedding, WritesOneSortedTableWithOneStreamPerContent) {
  TempDir dir;
  write_file(dir / "page/index.html", "<head>" + std::string(kMeta) + "</head>");
  write_file(dir / "page/logo.svg", "<svg/>");
  write_file(dir / "page/favicon.svg", "<svg/>");
  write_file(dir / "page/assets/app-12345678.js", "export {};\n");
  write_file(dir / "page/assets/empty.css", "");
  ASSERT_EQ(embed(dir, dir / "page"), 0) << read_file(dir / "log");
  const std::string out = read_file(dir / "out.cpp");

  // Matches one generated table row. The groups are the key, the stream number, the length of the
  // content and its hash as 16 hex digits.
  const std::regex row(R"re(\{"([^"]+)", \{kStream(\d+), \d+\}, (\d+), 0x([0-9a-f]{16})ULL\},)re");
  std::vector<std::string> rows;
  std::map<std::string, std::string> stream_of;
  // Rows are gathered in the order they appear in the output, so the comparison with the expected
  // list also checks the sorting.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it) {
    const std::string key = (*it)[1];
    const std::string content = read_file(dir / ("page" + key));
    rows.push_back(key + " " + (*it)[3].str());
    stream_of[key] = (*it)[2];
    // The hash covers the file's plain bytes, not the compressed stream. Padding to 16 digits
    // keeps leading zeros, as the generated rows do.
    EXPECT_EQ((*it)[4].str(), fmt::format("{:016x}", XXH3_64bits(content.data(), content.size()))) << key;
  }
  // Lengths are those of the plain content: the script is 11 bytes with its newline, <svg/> is 6,
  // and the entry document is <head> (6), the meta tag and </head> (7).
  EXPECT_EQ(rows,
            (std::vector<std::string>{"/assets/app-12345678.js 11",
                                      "/assets/empty.css 0",
                                      "/favicon.svg 6",
                                      "/index.html " + std::to_string(6 + kMeta.size() + 7),
                                      "/logo.svg 6"}));
  EXPECT_EQ(stream_of["/favicon.svg"], stream_of["/logo.svg"]);
  // Five files but four streams, since the two equal SVGs share one. The set would shrink below
  // four if different contents were given the same number.
  EXPECT_EQ(std::set<std::string>({stream_of["/assets/app-12345678.js"],
                                   stream_of["/assets/empty.css"],
                                   stream_of["/favicon.svg"],
                                   stream_of["/index.html"]})
                .size(),
            4u);
  EXPECT_NE(out.find("constexpr std::string_view kEntryPolicy =\n    \"default-src 'self'\";"), std::string::npos);
}

TEST(PageEmbedding, RefusesLinksAndOddNamesInThePageFolder) {
  {
    TempDir dir;
    write_file(dir / "page/index.html", "<head>" + std::string(kMeta) + "</head>");
    // The link has an acceptable name, so it is refused for what it is. Following it would embed a
    // file from outside the page folder.
    orlo::testing::make_symlink("/etc/passwd", dir / "page/passwd");
    EXPECT_EQ(embed(dir, dir / "page"), 1);
    EXPECT_NE(read_file(dir / "log").find("neither a file nor a folder"), std::string::npos);
  }
  // A space, a percent sign, a letter outside ASCII and a double quote, each tried alone so that
  // every one must be refused by itself.
  for (const char* name : {"a b.js", "a%2e.js", "caf\xc3\xa9.js", "a\"b.js"}) {
    TempDir dir;
    write_file(dir / "page/index.html", "<head>" + std::string(kMeta) + "</head>");
    write_file(dir / ("page/assets/" + std::string(name)), "x");
    EXPECT_EQ(embed(dir, dir / "page"), 1) << name;
    EXPECT_NE(read_file(dir / "log").find("a file name the page may not use"), std::string::npos) << name;
  }
}

// Packs three bytes into 24 bits and cuts them into four digits of six bits. Missing bytes count
// as zero, and digits past the data become =: for the single byte x, take is 1, so two digits and
// two signs give eA==. The cast to an unsigned byte keeps a negative char from spilling into the
// higher bits.
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = 0;
    const std::size_t take = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) n = n << 8 | (k < take ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= take ? kDigits[(n >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

TEST(UpdateKeySetting, TakesOnlyABase64MinisignPublicKeyFile) {
  // A minisign public key is 42 bytes: the letters Ed, an 8-byte key id and a 32-byte key. Here
  // the last 40 are filler, so only the form is tested.
  const std::string key_line = base64("Ed" + std::string(40, '\x07'));
  const std::string comment = "untrusted comment: minisign public key 0123456789ABCDEF";
  // A good file has 113 bytes: 55 of comment, 56 of key and two newlines, which makes 152 base64
  // characters. Apart from the one cut short by a character, the bad cases keep that length: an
  // extra newline replaces the missing digit, and extra spaces replace the missing un. A check of
  // length alone would let them through.
  const std::pair<std::string, bool> cases[] = {
      {base64(comment + "\n" + key_line + "\n"), true},
      {base64(comment + "\n" + key_line + "\n").substr(1), false},
      {std::string(152, '*'), false},
      {base64("untrusted comment: minisign public key 0123456789ABCDE\n" + key_line + "\n\n"), false},
      {base64("trusted comment:   minisign public key 0123456789ABCDEF\n" + key_line + "\n"), false},
      {base64(comment + "\n" + base64("Xy" + std::string(40, '\x07')) + "\n"), false},
  };
  for (const auto& [key, accepted] : cases) {
    TempDir dir;
    const std::string script = std::string(VANTOR_TEST_SOURCE_DIR) + "/app/manifest/check-update-key.mjs";
    EXPECT_EQ(run_node({script, key}, dir / "log"), accepted ? 0 : 1) << key << ": " << read_file(dir / "log");
  }
}

}  // namespace
}  // namespace vantor::manifest
