#include "manifest/embedded.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>

namespace vantor::manifest {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view key) {
  const auto it = std::lower_bound(
      table.begin(), table.end(), key, [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

orlo::Result<std::string> decode(const EmbeddedFile& file) {
  // One byte more than recorded, so a stream that is longer than it should
  // be shows up as such instead of as a short buffer.
  std::string room(file.length + 1, '\0');
  std::size_t decoded = room.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(file.stream.size(),
                                                             reinterpret_cast<const std::uint8_t*>(file.stream.data()),
                                                             &decoded,
                                                             reinterpret_cast<std::uint8_t*>(room.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.length) {
    return orlo::Error::message(
        fmt::format("the embedded file {} does not decode to its {} bytes", file.key, file.length));
  }
  room.resize(decoded);
  return room;
}

}  // namespace vantor::manifest
