/*
 * Stores a screen position as "x,y" text in a file under the user's config folder and reads it
 * back. A missing, unreadable or malformed file gives nullopt, not an error, and
 * default_bubble_position computes a position measured from the monitor's top right corner.
 */
#include "core/bubble_position.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/app_paths.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {

std::optional<int> parse_int32(const std::string& piece) {
  std::size_t i = 0;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  if (i == piece.size()) return std::nullopt;
  // strtoll alone would skip leading spaces and stop quietly at trailing text, so "12px" and " 5"
  // are refused here.
  for (std::size_t j = i; j < piece.size(); ++j) {
    if (piece[j] < '0' || piece[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success. 2147483648 fits a long long
  // and is refused by the INT_MAX check instead.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(piece.c_str(), &end, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

std::optional<ScreenPoint> parse_bubble_position(const std::string& text) {
  const std::string t = trimmed(text);
  const auto comma = t.find(',');
  if (comma == std::string::npos) return std::nullopt;
  // Text after a second comma is ignored: "10,20,99" gives {10, 20}. Spaces are trimmed only at
  // the outer ends, so "10, 20" is refused.
  const auto next = t.find(',', comma + 1);
  auto x = parse_int32(t.substr(0, comma));
  auto y = parse_int32(t.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
  if (!x || !y) return std::nullopt;
  return ScreenPoint{*x, *y};
}

std::string format_bubble_position(ScreenPoint p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

std::optional<fs::path> bubble_position_file() {
  fs::path dir = zom::app_paths::user_config_dir();
  if (dir.empty() || !dir.is_absolute()) return std::nullopt;
  return dir / kBubblePositionFile;
}

std::optional<ScreenPoint> read_bubble_position(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_bubble_position(text.str());
}

void write_bubble_position(const fs::path& file, ScreenPoint p) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << format_bubble_position(p);
}

ScreenPoint default_bubble_position(int monitor_x, int monitor_y, int monitor_width) {
  // Adding monitor_x matters when the monitor does not start at 0: with x 1920 and width 1280 the
  // inset is taken from 3200.
  return {monitor_x + monitor_width - kBubbleRightInset, monitor_y + kBubbleTopInset};
}

}  // namespace tessaryn::shell
