#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fs/files.h"
#include "fs/steps.h"
#include "util/result.h"

// The roots a change of user data stays below (moves.h, "Roots"), fixed when
// an operation begins: each is the folder its text named then, with its links
// resolved, and every later open must reach that same folder again from "/",
// one component at a time, never through a link. A root swapped for a link
// (or for another folder) since then is no root any more: what lies below it
// is refused, never reached through the new link.
namespace orlo::fs::roots {

// `texts` resolved now, in order, each folder once. A text that is not
// absolute, does not resolve to a folder, or resolves to "/" gives no root:
// nothing below it is acted on.
std::vector<steps::Root> resolve(const std::vector<std::string>& texts);

// The root whose text equals `text` by components; null when there is none.
const steps::Root* find(const std::vector<steps::Root>& roots, std::string_view text);

// The resolved form of `text` that the roots decided, else the system's
// resolution of it now (real_path); none when it cannot be resolved.
std::optional<std::string> decided_real(const std::vector<steps::Root>& roots, std::string_view text);

// The root's folder opened (O_PATH) from "/" along `real`, each component
// O_NOFOLLOW, and only while it is still the folder found then. A link or a
// missing folder on the way, or another folder in its place, fails with
// ELOOP under "path leaves its root: {text}" (moves::leaves_roots).
Result<Fd> open(const steps::Root& root);

}  // namespace orlo::fs::roots
