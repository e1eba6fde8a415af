/*
 * Turns YAML text into ordered JSON and back, and looks values up by dotted path. load_config
 * reads a file and hands its text to yaml_to_json, which walks the node tree and gives each plain
 * scalar a type by its spelling. The writer uses that same reader to decide which texts need
 * quotes, so a change to the scalar rules changes the output too. Lookups treat a missing key and
 * a null value alike.
 */
#include "base/config.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/json_access.h"
#include "base/log.h"
#include "base/strings.h"

namespace zom::config {

namespace {

json scalar_to_json(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string s = n.Scalar();
  // yaml-cpp tags a quoted scalar "!", so '123' or "true" in quotes stays text and skips the
  // guesses below.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;  // quoted
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // integers
  {
    size_t pos = 0;
    try {
      long long v = std::stoll(s, &pos, 10);
      // stoll stops at the first character it cannot use, so the whole text must have been read:
      // "12abc" and "1.5" fall through. A number too large for long long throws and falls through
      // as well.
      if (pos == s.size()) return v;
    } catch (...) {
    }
  }
  {
    size_t pos = 0;
    try {
      double d = std::stod(s, &pos);
      // Asking for a point or an exponent keeps "nan", "inf" and integers beyond long long as text
      // instead of turning them into a double.
      if (pos == s.size() && s.find_first_of(".eE") != std::string::npos) return d;
    } catch (...) {
    }
  }
  return s;
}

json node_to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar: return scalar_to_json(n);
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : n) arr.push_back(node_to_json(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      json obj = json::object();
      // Keys are read as text whatever they look like, so the key 8080 becomes "8080".
      for (const auto& kv : n) obj[kv.first.as<std::string>()] = node_to_json(kv.second);
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

json yaml_to_json(const std::string& text) { return node_to_json(YAML::Load(text)); }

namespace {

void emit(YAML::Emitter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, v] : value.items()) {
        out << YAML::Key << k << YAML::Value;
        emit(out, v);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& v : value) emit(out, v);
      out << YAML::EndSeq;
      break;
    case json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      bool plain_ok = false;
      try {
        // Reads the text back as a plain value and leaves it unquoted only if it survives. "12"
        // comes back as a number and "x #y" as "x", so both get quotes.
        json back = yaml_to_json("v: " + s);
        plain_ok = back.is_object() && back["v"].is_string() && back["v"].get<std::string>() == s;
      } catch (const std::exception&) {
        plain_ok = false;
      }
      if (plain_ok) out << s;
      else out << YAML::DoubleQuoted << s;
      break;
    }
    case json::value_t::boolean: out << (value.get<bool>() ? "true" : "false"); break;
    case json::value_t::null: out << YAML::Null; break;
    // dump() writes 1.0 as "1.0", and the point makes it read back as a floating-point number.
    default: out << value.dump(); break;
  }
}

}  // namespace

std::string json_to_yaml(const json& value) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  emit(out, value);
  return out.c_str();
}

json load_config(const std::filesystem::path& path) {
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + path.string() + "'");
    std::stringstream ss;
    ss << in.rdbuf();
    json cfg = yaml_to_json(ss.str());
    if (!cfg.is_object()) throw std::runtime_error("configuration file " + path.string() + " does not hold a mapping");
    return cfg;
  } catch (const std::exception& e) {
    log::get("zom.config")->error("Failed to load config: {}", e.what());
    // Rethrows the same exception, so the caller still sees its original type.
    throw;
  }
}

const json& at_path(const json& cfg, const std::string& dotted) {
  // Static because it is returned by reference. Other results point into cfg and hold only as long
  // as cfg lives unchanged.
  static const json null_value = nullptr;
  const json* cur = &cfg;
  for (const auto& part : str::split(dotted, '.')) {
    // A scalar or a list in the middle of the path counts as absent: "a.b" on {"a": 1} gives null,
    // and list positions cannot be addressed.
    if (!cur->is_object()) return null_value;
    auto it = cur->find(part);
    if (it == cur->end()) return null_value;
    cur = &*it;
  }
  return *cur;
}

size_t positive_count(const json& cfg, const std::string& dotted, size_t fallback) {
  const json& v = at_path(cfg, dotted);
  if (v.is_null()) return fallback;
  // Zero, negative numbers, 2.0 and a quoted "5" all fail here and reach the throw.
  if (v.is_number_integer() && v.get<long long>() > 0) return v.get<size_t>();
  throw std::invalid_argument("Invalid " + dotted + " '" + json_access::as_text(v) +
                              "': a positive whole number is expected");
}

}  // namespace zom::config
