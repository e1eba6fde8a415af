/*
 * Reads and writes a port number as a small text file. Reading takes the whole file and leaves
 * every rule about its form to parse_port; writing goes through the state-file writer and turns
 * its exceptions into false.
 */
#include "platform/port_file.h"

#include "platform/state_file.h"

#include <fstream>
#include <sstream>
#include <string>

namespace zom::port_file {

namespace fs = std::filesystem;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five characters hold any port and keep the sum far from overflow. Leading zeros count: 00080
  // gives 80, 000080 gives none.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_port_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_port(text.str());
}

bool write_port_file(const fs::path& file, std::uint16_t port) {
  std::error_code ec;
  // The error is not acted on: write_text tries the folder again and throws if that fails, which
  // is answered with false.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  try {
    // Whole-file rewrite, so a reader never sees half a number.
    zom::state_file::write_text(file, std::to_string(port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zom::port_file
