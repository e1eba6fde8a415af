// The port file `.backend-port` in the application data folder: how later starts, the MCP proxy and a
// desktop window find a running backend. Written by the desktop program and by a backend told its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zom::port_file {

inline constexpr const char* kPortFileName = ".backend-port";

// Surrounding white space is dropped and one leading "+" accepted; the rest must be a decimal
// number from 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The port named by the file, or none when it is missing, unreadable or not a port.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

// Creates missing parent folders and writes the port in decimal digits, no line feed.
// Returns false on any failure (callers pass over it).
bool write_port_file(const std::filesystem::path& file, std::uint16_t port);

}  // namespace zom::port_file
