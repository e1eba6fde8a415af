// The one reader of JSON text in the backend: request bodies, archive members, stored columns, files
// read from servers and answers of peers all go through it.
//
// Parsing deep text is safe, but copying, comparing, printing or validating the parsed value recurses
// once per level, so a few hundred kilobytes of "[" overflow the stack. The reader checks nesting
// without recursion before it parses, and refuses text over a size cap when the caller names one.
// A parsed value also costs many times its text ("[1,1,...]": two bytes of text, some forty of
// value), so a caller may name a budget too: how many values, and how many bytes of strings in all,
// the text may hold. The same pass that counts the nesting counts them, before anything is parsed.
// scripts/check-json-parse.sh fails on a json::parse anywhere else.
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zom::json_reader {

inline constexpr size_t kMaxDepth = 64;

enum class Fault { None, Syntax, TooDeep, TooLarge, NumberOutOfRange, TooManyValues, StringsTooLong };

struct Options {
  size_t max_depth = kMaxDepth;
  size_t max_bytes = 0;  // 0: no size cap beyond what the caller already read
  // The budget: values (each array element, each object member, and every array and object itself)
  // and bytes inside strings (keys included, as written); 0: none.
  size_t max_values = 0;
  size_t max_string_bytes = 0;
};

// "JSON nested deeper than 64 levels", "JSON decode error", ...; "" for Fault::None.
std::string fault_message(Fault fault, const Options& options = {});

// Whether a fault is the text's size or budget (the caller answers 413) rather than its form.
inline bool over_budget(Fault fault) {
  return fault == Fault::TooLarge || fault == Fault::TooManyValues || fault == Fault::StringsTooLong;
}

// What one pass over the text found, stopping at the first limit passed.
struct Measure {
  size_t depth = 0;  // deepest nesting seen
  size_t values = 0;
  size_t string_bytes = 0;
};
Fault scan(std::string_view text, const Options& options, Measure* measure = nullptr);

// True when arrays and objects in `text` nest deeper than `max_depth` levels. Brackets inside strings
// do not count; text that is not JSON is left to the parser to refuse.
bool too_deep(std::string_view text, size_t max_depth = kMaxDepth);

// The fault that refuses `text` before it is parsed (too large, too deep), or Fault::None.
Fault precheck(std::string_view text, const Options& options);

// The text of a stream, at most max_bytes + 1 bytes of it when a cap is named.
std::string read_stream(std::istream& in, const Options& options);

template <class Json = nlohmann::json>
struct BasicResult {
  Json value = Json(Json::value_t::discarded);  // discarded unless ok()
  Fault fault = Fault::None;
  Options options;  // those the text was read with (the message names their limits)
  bool ok() const { return fault == Fault::None; }
  std::string message() const { return fault_message(fault, options); }
};
using Result = BasicResult<>;

// Refused text, from parse(): what() is the fault's message.
class Error : public std::runtime_error {
 public:
  explicit Error(Fault fault, const Options& options = {})
      : std::runtime_error(fault_message(fault, options)), fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

template <class Json = nlohmann::json>
BasicResult<Json> read(std::string_view text, const Options& options = {}) {
  constexpr int kNumberOverflow = 406;  // nlohmann's out_of_range id for 1e400 and the like
  BasicResult<Json> r;
  r.options = options;
  r.fault = precheck(text, options);
  if (r.fault != Fault::None) return r;
  try {
    r.value = Json::parse(text);
  } catch (const typename Json::out_of_range& e) {
    r.fault = e.id == kNumberOverflow ? Fault::NumberOutOfRange : Fault::Syntax;
  } catch (const typename Json::exception&) {
    r.fault = Fault::Syntax;
  }
  return r;
}

template <class Json = nlohmann::json>
BasicResult<Json> read(std::istream& in, const Options& options = {}) {
  return read<Json>(read_stream(in, options), options);
}

// The value, or a discarded value (is_discarded()) for text refused for any reason.
template <class Json = nlohmann::json>
Json parse_or_discarded(std::string_view text, const Options& options = {}) {
  return read<Json>(text, options).value;
}
template <class Json = nlohmann::json>
Json parse_or_discarded(std::istream& in, const Options& options = {}) {
  return read<Json>(in, options).value;
}

// The value; refused text throws Error.
template <class Json = nlohmann::json>
Json parse(std::string_view text, const Options& options = {}) {
  auto r = read<Json>(text, options);
  if (!r.ok()) throw Error(r.fault, options);
  return std::move(r.value);
}
template <class Json = nlohmann::json>
Json parse(std::istream& in, const Options& options = {}) {
  return parse<Json>(read_stream(in, options), options);
}

}  // namespace zom::json_reader
