// Reading a whole file into memory, byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zom::file_text {

// The whole content of the file at `p`; nullopt when it cannot be opened or the read fails part way.
std::optional<std::string> read(const std::filesystem::path& p);

}  // namespace zom::file_text
