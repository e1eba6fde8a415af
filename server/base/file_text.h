// Reading a whole file into memory, byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zom::file_text {

// The whole content of the file at `p`; nullopt when it cannot be opened or the read fails part way.
std::optional<std::string> read(const std::filesystem::path& p);
// The same, and on failure why in `why`: the system's reason when the file cannot be opened, "read
// failed" when the read stops part way.
std::optional<std::string> read(const std::filesystem::path& p, std::string& why);

}  // namespace zom::file_text
