// Where the deployment bubble sits: the remembered top-left corner (`deploy-bubble-position` in
// the per-user configuration folder) and the default spot near the top-right of a monitor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessaryn::shell {

inline constexpr const char* kBubblePositionFile = "deploy-bubble-position";

// The bubble's size in logical pixels and its default distance from the monitor's right and top edges.
inline constexpr int kBubbleWidth = 288;
inline constexpr int kBubbleHeight = 96;
inline constexpr int kBubbleMinWidth = 240;
inline constexpr int kBubbleMinHeight = 96;
inline constexpr int kBubbleRightInset = 308;
inline constexpr int kBubbleTopInset = 72;

struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// "x,y" in physical pixels, signed 32-bit decimals. Surrounding white space is dropped, pieces after
// a second comma are ignored; anything else (a blank inside a piece, one number only, text) gives none.
std::optional<ScreenPoint> parse_bubble_position(const std::string& text);
std::string format_bubble_position(ScreenPoint p);

// The position file in `${XDG_CONFIG_HOME:-~/.config}/com.olvanor.tessaryn`; none when no
// configuration folder can be resolved.
std::optional<std::filesystem::path> bubble_position_file();

// The remembered position; none when the file is missing, unreadable or malformed.
std::optional<ScreenPoint> read_bubble_position(const std::filesystem::path& file);

// Replaces the file with "x,y" (its folder created when missing); errors are ignored.
void write_bubble_position(const std::filesystem::path& file, ScreenPoint p);

// Default top-left in logical pixels for a monitor whose area (logical pixels) starts at
// (`x`, `y`) and is `width` wide.
ScreenPoint default_bubble_position(int monitor_x, int monitor_y, int monitor_width);

}  // namespace tessaryn::shell
