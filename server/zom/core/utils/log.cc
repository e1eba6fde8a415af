/*
 * Hands out named loggers that all write to one shared distributing sink. Because of that sharing,
 * a sink added later, such as the log file opened by setup, also receives the lines of loggers
 * created earlier. Standard error is connected from the first use, so logging works before setup
 * runs.
 */
#include "log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace zom::log {

namespace {

// Prints INFO / WARNING / ERROR (and DEBUG / CRITICAL) as level names.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  // Trace has no name of its own here and is printed as DEBUG.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::strlen(name));
  }
  // spdlog copies the formatter for each sink behind the distributing one, and copying needs a
  // clone of every custom flag.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which compiles the pattern and looks up %* at
  // that moment.
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return f;
}

// mu guards the logger map; the distributing sink has a lock of its own.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool stderr_added = false;

  Registry() {
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    dist->set_formatter(make_formatter());
  }
};

Registry& reg() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

// Meant to be called once, since each successful call adds another file sink. An empty log_dir
// means "logs". If the folder or file cannot be opened, a warning goes to standard output and
// logging continues on the sinks already connected.
void setup(const std::string& log_dir) {
  auto& r = reg();
  std::string dir = log_dir.empty() ? "logs" : log_dir;
  try {
    std::filesystem::create_directories(dir);
    // The false argument means append, so earlier runs stay in the file.
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((std::filesystem::path(dir) / "zomwell.log").string(),
                                                                    false);
    file->set_formatter(make_formatter());
    r.dist->add_sink(file);
  } catch (const std::exception& e) {
    std::printf("Warning: unable to open log file in %s: %s\n", dir.c_str(), e.what());
    std::fflush(stdout);
  }
  r.dist->set_formatter(make_formatter());
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // The lookup and the insertion happen under one lock, so two threads asking for the same name
  // get the same logger.
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.dist);
  logger->set_level(spdlog::level::info);
  // Lines below info are dropped and the rest are flushed at once, so the last lines before a
  // crash are not left in a buffer.
  logger->flush_on(spdlog::level::info);
  r.loggers.emplace(name, logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  // Replaces whatever formatter the sink came with, so its lines look like those of the other
  // sinks.
  sink->set_formatter(make_formatter());
  reg().dist->add_sink(std::move(sink));
}

// Matches by pointer, so callers must keep the one they passed to add_sink.
void remove_sink(const spdlog::sink_ptr& sink) { reg().dist->remove_sink(sink); }

void flush() { reg().dist->flush(); }

}  // namespace zom::log
