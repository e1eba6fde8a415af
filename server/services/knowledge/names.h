// What every header of the knowledge, chunk, note and command folders names: the context its functions
// take (services/services.h) and the module's names for JSON values and folders.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

namespace zom {
class Services;
}  // namespace zom

namespace zom::knowledge {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

}  // namespace zom::knowledge
