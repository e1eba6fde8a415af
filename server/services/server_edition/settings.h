// The remote installer's REMOTE_INSTALL_<NAME> settings, read from the values start-up collected
// (Environment::remote_install): whole numbers and decimals with their floors, and flags.
#pragma once

#include <optional>
#include <string>

namespace zom {
struct Environment;
}

namespace zom::server_edition::settings {

// The trimmed value, or nullopt when unset or blank.
std::optional<std::string> value(const Environment& env, const std::string& name);
// A whole number raised to `floor`; unset, blank or not a whole number gives `fallback`.
int whole(const Environment& env, const std::string& name, int fallback, int floor);
// The same, but a value that is not a whole number throws std::invalid_argument naming the setting.
long long whole_strict(const Environment& env, const std::string& name, long long fallback, long long floor);
// A decimal number raised to `floor`; unset, blank or unreadable gives `fallback`.
double decimal(const Environment& env, const std::string& name, double fallback, double floor);
// On for "1", "true" or "yes" (any case).
bool flag(const Environment& env, const std::string& name);
// Off only for "0", "false", "no" or "off"; on when unset.
bool flag_default_on(const Environment& env, const std::string& name);

}  // namespace zom::server_edition::settings
