/*
 * Sends the lines of all loggers handed out by get() through one shared sink, which escapes and
 * formats them and passes them to standard error, the log file and extra sinks. The registry is
 * built on first use with standard error alone; setup() adds the file later, and loggers made
 * earlier then write to it too, since they hold the same sink. One mutex guards the map of
 * loggers, and the sink's own shared mutex guards its lists of outputs.
 */
#include "base/log.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "base/line_writer.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"

namespace zom::log {

namespace {

// Prints INFO / WARNING / ERROR (and DEBUG / CRITICAL) as level names.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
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
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be added before set_pattern, which compiles the pattern and looks up '*' at
  // that moment.
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return f;
}

// The one sink every logger shares: formats each line once (per-thread formatter) and hands it to
// standard error, the log file and any extra sinks. Control characters in the message are escaped
// first, so one log call is one line whatever a user name or a statement holds.
class FanoutSink : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& original) override {
    // Declared outside the if because msg.payload is only a view into it and must stay valid until
    // the last sink has run.
    std::string escaped;
    spdlog::details::log_msg msg = original;
    std::string_view payload(original.payload.data(), original.payload.size());
    if (has_control_characters(payload)) {
      escaped = escape_control_characters(payload);
      msg.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    }
    // A pattern formatter keeps state between calls and is not thread-safe; one per thread lets
    // lines be formatted before any lock is taken.
    thread_local std::unique_ptr<spdlog::formatter> fmt = make_formatter();
    spdlog::memory_buf_t buf;
    fmt->format(msg, buf);
    // Shared, so several threads may be writing at once and the writers must cope with concurrent
    // append calls. A sink must not call add_sink or remove_sink from its log(): those need the
    // same mutex exclusively.
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (auto& w : writers_) w->append(buf.data(), buf.size());
    // Extra sinks get the message, not the finished line, and format it themselves; its payload is
    // already escaped.
    for (auto& s : extra_)
      if (s->should_log(msg.level)) s->log(msg);
  }
  void flush() override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (auto& w : writers_) w->flush();
    for (auto& s : extra_) s->flush();
  }
  // Ignored, like set_formatter below, so a pattern set on one logger cannot change the line
  // layout of the others.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add_writer(std::shared_ptr<LineWriter> w) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    writers_.push_back(std::move(w));
  }
  void add_sink(spdlog::sink_ptr s) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    extra_.push_back(std::move(s));
  }
  void remove_sink(const spdlog::sink_ptr& s) {
    // Waits for running log calls to end, so once this returns the shared sink no longer uses the
    // removed one. An unknown sink changes nothing.
    std::unique_lock<std::shared_mutex> lock(mu_);
    extra_.erase(std::remove(extra_.begin(), extra_.end(), s), extra_.end());
  }

 private:
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<LineWriter>> writers_;
  std::vector<spdlog::sink_ptr> extra_;
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<FanoutSink> dist = std::make_shared<FanoutSink>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  Registry() {
    dist->add_writer(std::make_shared<LineWriter>(STDERR_FILENO));
    // get() is called inside the handler, not here: a direct call would enter reg() again while
    // its static is still being initialised.
    state_file::set_warning_handler([](const std::string& message) { get("zom.state_file")->warn(message); });
  }
};

Registry& reg() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

bool has_control_characters(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // lets UTF-8 text through.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string escape_control_characters(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // A backslash is kept as it is, so the result cannot be turned back: a real line break and a
    // typed \n look alike.
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High half first, then the low half: ESC (0x1b) gives "1" and "b", so "\x1b".
      out += hex[u >> 4];
      out += hex[u & 0xf];
    }
  }
  return out;
}

// Meant for one call at start-up: each successful call adds another writer, and a second one would
// put every line in the file twice.
void setup(const std::string& log_dir) {
  auto& r = reg();
  std::string dir = log_dir.empty() ? "logs" : log_dir;
  try {
    app_paths::create_private_dirs(dir);
    std::string file = (std::filesystem::path(dir) / "zomwell.log").string();
    // Readable by the owner only, written at the end whatever the file holds, and not inherited by
    // programs the process starts.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::string("Failed opening file ") + file + ": " + std::strerror(errno));
    r.dist->add_writer(std::make_shared<LineWriter>(fd));
  } catch (const std::exception& e) {
    std::printf("Warning: unable to open log file in %s: %s\n", dir.c_str(), e.what());
    std::fflush(stdout);
  }
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = reg();
  // Held over both lookup and insertion, so two threads asking for a new name at once get the same
  // logger.
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  // Built directly, not through spdlog's own registry, so spdlog::get() does not find it.
  auto logger = std::make_shared<spdlog::logger>(name, r.dist);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(name, logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  // Set before the sink joins the list, since other threads may log to it from then on; it
  // replaces a formatter the caller had set.
  sink->set_formatter(make_formatter());
  reg().dist->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) { reg().dist->remove_sink(sink); }

void flush() { reg().dist->flush(); }

}  // namespace zom::log
