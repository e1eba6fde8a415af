/*
 * Answers a request path from constant tables compiled into the program. The path loses its query
 * and fragment, is looked up by binary search and falls back to the index page; the entry's Brotli
 * blob is then unpacked into the returned Asset. Nothing unpacked is kept, so each lookup
 * decompresses again.
 */
#include "embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "embedded_assets_data.h"

namespace tessaryn::ui_assets {
namespace {

using detail::Entry;

// "/app.js?v=2#top" becomes "/app.js", and "?tab=1" is cut to nothing and so means the index page.
std::string_view clean_path(std::string_view path) {
  const auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") return "/index.html";
  return path;
}

const Entry* find(std::string_view path) {
  const Entry* begin = detail::kEntries;
  const Entry* end = detail::kEntries + detail::kEntryCount;
  // The search relies on the table being sorted in string_view's byte order; it yields the first
  // entry not less than the path, hence the equality check after it.
  const Entry* it = std::lower_bound(begin, end, path,
                                     [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it != end && std::string_view(it->path) == path) return it;
  return nullptr;
}

std::string decompress(const Entry& entry) {
  const detail::Blob& blob = detail::kBlobs[entry.blob];
  std::string out(entry.original_size, '\0');
  size_t decoded = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(blob.size, blob.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // Content longer than original_size makes the decoder fail; shorter content is caught by
  // comparing the decoded count.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size) {
    throw std::runtime_error(std::string("embedded file is damaged: ") + entry.path);
  }
  return out;
}

}  // namespace

Asset lookup(std::string_view path) {
  const Entry* entry = find(clean_path(path));
  if (entry == nullptr) entry = find("/index.html");
  if (entry == nullptr) throw std::runtime_error("embedded file table has no /index.html");
  return Asset{entry->path, entry->mime, decompress(*entry)};
}

bool contains(std::string_view path) { return find(path) != nullptr; }

std::vector<std::string> paths() {
  std::vector<std::string> out;
  out.reserve(detail::kEntryCount);
  for (std::size_t i = 0; i < detail::kEntryCount; ++i) out.emplace_back(detail::kEntries[i].path);
  return out;
}

std::size_t stored_blob_count() { return detail::kBlobCount; }

}  // namespace tessaryn::ui_assets
