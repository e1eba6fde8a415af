// Agent keys: bearer keys that a signed-in user mints for coding agents and scripts, and the expiry
// times they are stored with.
#pragma once

#include <optional>
#include <string>

namespace zom::agent_keys {

// An agent key in plain text: "ak_" and 43 URL-safe Base64 characters (46 in all).
std::string new_agent_key();
// Parses an ISO 8601 date-time as a UTC time ("Z" or an offset converts; none means UTC) and writes it
// as stored: "YYYY-MM-DD HH:MM:SS.ffffff". nullopt when the text is not a date-time.
std::optional<std::string> utc_db_time(const std::string& iso_text);

}  // namespace zom::agent_keys
