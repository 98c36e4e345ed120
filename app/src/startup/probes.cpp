/*
 * Picks the hooks through which the program reports on itself, adding a message hook when an
 * environment variable is exactly "1".
 */
#include "startup/probes.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantor::startup {
namespace {

void note_first_answer(const std::string& text) {
  static bool noted = false;
  // Text that does not begin with this prefix leaves `noted` unset; the plain static relies on
  // calls coming from one thread.
  if (noted || text.rfind("{\"id\":", 0) != 0) return;
  noted = true;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "vantor-bench first-answer %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
}

}  // namespace

Probes standard_probes() {
  Probes probes;
  const char* wanted = std::getenv("VANTOR_BENCH_FIRST_ANSWER");
  if (wanted != nullptr && std::string_view(wanted) == "1") probes.taken = &note_first_answer;
  return probes;
}

// A bench tree defines VANTOR_BENCH_ROUTES and links its own build_probes().
#ifndef VANTOR_BENCH_ROUTES
Probes build_probes() { return standard_probes(); }
#endif

}  // namespace vantor::startup
