#include "base/json_reader.h"

#include <algorithm>

#include <iterator>

namespace zom::json_reader {

bool too_deep(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string fault_message(Fault fault, const Options& options) {
  switch (fault) {
    case Fault::None: return "";
    case Fault::Syntax: return "JSON decode error";
    case Fault::TooDeep: return "JSON nested deeper than " + std::to_string(options.max_depth) + " levels";
    case Fault::TooLarge: return "JSON text too large";
    case Fault::NumberOutOfRange: return "Number out of range";
  }
  return "JSON decode error";
}

Fault precheck(std::string_view text, const Options& options) {
  if (options.max_bytes && text.size() > options.max_bytes) return Fault::TooLarge;
  if (too_deep(text, options.max_depth)) return Fault::TooDeep;
  return Fault::None;
}

std::string read_stream(std::istream& in, const Options& options) {
  std::string text;
  if (!options.max_bytes) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Piece by piece: a small file costs its own size, not the cap's.
  const size_t want = options.max_bytes + 1;
  char buf[64 * 1024];
  while (text.size() < want && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, want - text.size())));
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  return text;
}

}  // namespace zom::json_reader
