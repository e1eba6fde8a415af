/*
 * Stores an error's kind, cause and system code beside its runtime_error message.
 */
#include "lockwyn/lockwyn.h"

namespace lockwyn {

Error::Error(Kind kind, const std::string& message, std::string cause, std::error_code code)
    : std::runtime_error(message), kind_(kind), cause_(std::move(cause)), code_(code) {}

Error::~Error() = default;

}  // namespace lockwyn
