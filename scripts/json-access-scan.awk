# Prints "file:line: name" for each function defined at the left margin whose first two parameters are
# a JSON value and a member name (const char*, const std::string&, std::string_view) and whose body
# reads that member of that value: obj.find(key), obj.contains(key), obj.value(key, ...),
# obj.at(key), obj[key], or a json_access getter on (obj, key). Used by check-json-access.sh.
function flush() {
  if (name != "" && read_member) printf "%s:%d: %s\n", file, start, name
  name = ""; read_member = 0; inbody = 0
}
function scan(line,    pat1, pat2) {
  pat1 = obj "(\\.|->)(find|contains|value|at|count)\\(" key "[,)]"
  pat2 = "(ja|json_access)::[a-z_]+\\(" obj ", " key "[,)]"
  if (line ~ pat1 || line ~ pat2 || index(line, obj "[" key "]") > 0) read_member = 1
}
FNR == 1 { flush(); file = FILENAME }
inbody {
  if ($0 ~ /^}/) { flush(); next }
  scan($0)
  next
}
/^[A-Za-z][^(;=]*[ *&][a-z_0-9]+\(const (nlohmann::ordered_json|nlohmann::json|json)& [a-z_]+, (const char\*|const std::string&|std::string_view|const std::string_view&) [a-z_]+[,)]/ {
  if ($0 !~ /\{[[:space:]]*$/ && $0 !~ /\{.*\}[[:space:]]*$/) next
  s = $0
  sub(/\(.*/, "", s); n = split(s, parts, /[ *&]+/); name = parts[n]
  p = $0; sub(/^[^(]*\(/, "", p)
  split(p, params, /, /)
  obj = params[1]; sub(/.*[& ]/, "", obj)
  key = params[2]; sub(/[,)].*/, "", key); sub(/.*[* &]/, "", key)
  start = FNR; read_member = 0
  body = $0; sub(/^[^{]*\{/, "", body)
  scan(body)
  if ($0 ~ /\{.*\}[[:space:]]*$/) { flush(); next }
  inbody = 1
}
END { flush() }
