// Process-wide logging: "time - logger - LEVEL - message" to standard error and zomwell.log.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace zom::log {

// Sets up the shared sinks: standard error plus <log_dir>/zomwell.log (appended, never rotated).
// When the file cannot be opened, prints a warning to standard output and keeps standard error only.
void setup(const std::string& log_dir);

// A logger named after the module; shares the process sinks. Safe to call before setup().
std::shared_ptr<spdlog::logger> get(const std::string& name);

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
