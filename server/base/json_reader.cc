/*
 * Checks JSON text against limits before it is parsed, and words the refusal. precheck compares
 * the byte size first, then scan walks the text once, without recursion, and stops at the first
 * limit passed. Neither checks grammar, so unbalanced text can still come back as Fault::None.
 * read_stream bounds how much of a stream is held and leaves the verdict on its size to precheck.
 */
#include "base/json_reader.h"

#include <algorithm>

#include <iterator>

namespace zom::json_reader {

Fault scan(std::string_view text, const Options& options, Measure* measure) {
  Measure m;
  bool in_string = false;
  bool opened = false;  // the last token opened an array or object: a non-closing one is its first value
  size_t depth = 0;
  // Counts one value and tells whether that passes the budget; a budget of 0 is never passed,
  // though counting goes on.
  auto value = [&] { return ++m.values > options.max_values && options.max_values; };
  Fault fault = Fault::None;
  for (size_t i = 0; i < text.size() && fault == Fault::None; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
        m.string_bytes += 2;
      } else if (c == '"') {
        in_string = false;
        continue;
      } else {
        ++m.string_bytes;
      }
      if (options.max_string_bytes && m.string_bytes > options.max_string_bytes) fault = Fault::StringsTooLong;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // "[1,2]" counts 3: the bracket, the 1 as first element here, and the comma for the 2. "[]"
    // stays at 1.
    if (opened && c != ']' && c != '}' && value()) {
      fault = Fault::TooManyValues;
      break;
    }
    opened = false;
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > options.max_depth) fault = Fault::TooDeep;
        else if (value()) fault = Fault::TooManyValues;
        m.depth = std::max(m.depth, depth);
        opened = true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (value()) fault = Fault::TooManyValues;
        break;
      default: break;
    }
  }
  // Filled on a fault too, with the counts up to the stopping point.
  if (measure) *measure = m;
  return fault;
}

bool too_deep(std::string_view text, size_t max_depth) {
  // The other budgets stay 0, so depth is the only limit scan can fault on.
  return scan(text, {.max_depth = max_depth}) == Fault::TooDeep;
}

std::string fault_message(Fault fault, const Options& options) {
  switch (fault) {
    case Fault::None: return "";
    case Fault::Syntax: return "JSON decode error";
    case Fault::TooDeep: return "JSON nested deeper than " + std::to_string(options.max_depth) + " levels";
    case Fault::TooLarge: return "JSON text too large";
    case Fault::NumberOutOfRange: return "Number out of range";
    case Fault::TooManyValues: return "JSON text holds more than " + std::to_string(options.max_values) + " values";
    case Fault::StringsTooLong:
      return "JSON text holds more than " + std::to_string(options.max_string_bytes) + " bytes of strings";
  }
  return "JSON decode error";
}

Fault precheck(std::string_view text, const Options& options) {
  if (options.max_bytes && text.size() > options.max_bytes) return Fault::TooLarge;
  return scan(text, options);
}

std::string read_stream(std::istream& in, const Options& options) {
  std::string text;
  if (!options.max_bytes) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Piece by piece: a small file costs its own size, not the cap's.
  const size_t want = options.max_bytes + 1;
  char buf[64 * 1024];
  while (text.size() < want && in) {
    // One byte past the cap is enough for precheck to refuse: with max_bytes 10, at most 11 are
    // read.
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, want - text.size())));
    // The last read may come up short and fail the stream, yet gcount still gives the bytes it
    // delivered.
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  return text;
}

}  // namespace zom::json_reader
