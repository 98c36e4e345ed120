// Prints the XXH3-64 of each file named, in order, one line of 16 hex digits
// each: embed-page.mjs records it beside every embedded file, so the tests
// can check what each stored stream decodes to.
#include <xxhash.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

int main(int argc, char** argv) {
  for (const char* path : std::span(argv, static_cast<std::size_t>(argc)).subspan(1)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "xxh3-sum: cannot read %s\n", path);
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%016llx\n", static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
  }
  return 0;
}
