// Reading environment files for comparison (the environment-drift check): only plain assignments
// count, values are taken as written. Loading the backend's own .env file is dotenv.h.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zom::env_parser {

// Name -> value of every assignment in the text: lines "[export ]NAME = value", NAME an ASCII letter
// or "_" followed by letters, digits or "_"; blank lines, "#" comments and anything else are skipped.
// The value is trimmed and loses one pair of enclosing single (else double) quotes; nothing else is
// interpreted. A name assigned twice keeps the later value.
std::map<std::string, std::string> parse_env_content(const std::string& content);

struct EnvDrift {
  std::vector<std::string> missing_keys;  // in `example`, not in `actual`
  std::vector<std::string> extra_keys;    // in `actual`, not in `example`
  std::vector<std::string> matched_keys;  // in both
};

// Compares names only (values never); each list sorted by code point.
EnvDrift calculate_env_drift(const std::map<std::string, std::string>& example,
                             const std::map<std::string, std::string>& actual);

}  // namespace zom::env_parser
