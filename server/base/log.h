// Process-wide logging: "time - logger - LEVEL - message" to standard error and zomwell.log.
#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zom::log {

// Sets up the shared sinks: standard error plus <log_dir>/zomwell.log (appended, never rotated).
// When the file cannot be opened, prints a warning to standard output and keeps standard error only.
void setup(const std::string& log_dir);

// A logger named after the module; shares the process sinks. Safe to call before setup().
std::shared_ptr<spdlog::logger> get(const std::string& name);

// A logger's name as a template argument: `log::named<"zom.iac">()`.
template <std::size_t N>
struct LoggerName {
  char text[N];
  constexpr LoggerName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit by design
};

// The module's logger of get(), looked up once per name and kept for the life of the process (never
// destroyed: a thread left running at exit may still log); what a source file's logger() answers:
//   auto& logger() { return log::named<"zom.iac">(); }
template <LoggerName Name>
const std::shared_ptr<spdlog::logger>& named() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(get(Name.text));
  return *logger;
}

// Adds an extra sink (tests capture log lines this way).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Flushes every sink.
void flush();

// What every log line's message goes through: line breaks and other control characters (NUL, ESC,
// DEL, ...) become "\n", "\r", "\t" or "\xNN", so a logged value can never start a line of its own.
bool has_control_characters(std::string_view text);
std::string escape_control_characters(std::string_view text);

}  // namespace zom::log
