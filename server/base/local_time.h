// The application timezone and local-time helpers (stored core-table times are local, zone-less).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>

namespace zom::local_time {

using sys_us = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
// A zone-less local date-time with microsecond precision.
using local_us = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Chooses the zone: `from_environment` (ZOM_PLATFORM_TIMEZONE, PLATFORM_TIMEZONE), platform.timezone
// of the configuration (`config`), UTC. Throws std::runtime_error for a name missing from the
// time-zone database.
void init_timezone(const std::string& from_environment, const nlohmann::ordered_json& config);
// Sets the zone by name (tests); throws for an unknown name.
void set_timezone(const std::string& name);
const std::string& timezone_name();

// Current time in the application zone, zone dropped.
local_us now_local();
// Current UTC time.
sys_us now_utc();

// Parses ISO 8601 text into application-local time (see parse rules in the .cc); throws std::invalid_argument.
local_us parse_local_datetime(const std::string& value);

// Converts a UTC instant to application-local, zone dropped.
local_us to_local(sys_us t);
// Converts an application-local time to the UTC instant (the earlier one where clocks go back, the
// moment of the change where they skip forward).
sys_us to_utc(local_us t);

// "YYYY-MM-DDTHH:MM:SS.ffffff" (always six fractional digits).
std::string iso(local_us t);
// A UTC instant as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, trailing "Z").
std::string utc_iso_seconds(sys_us t);
// strftime-like formatting, whole seconds, in the C locale ("%Y%m%d_%H%M%S"): of a local time, or of
// a UTC instant as UTC (format(now_utc(), "%Y-%m-%d")). The one place the backend formats clock times.
std::string format(local_us t, const char* fmt);

}  // namespace zom::local_time
