# Prints "file:line:name:text" for each mutable static of a C++ source: a function-level `static`
# variable, or a variable declared at namespace level (clang-format leaves those unindented).
# Constants (constexpr, const), std::once_flag, spdlog logger handles (log::get: the registry is
# spdlog's own) and request schemas (built once, then only read) are left out; so is the text of raw
# string literals (scripts the backend sends elsewhere).
FNR == 1 { raw = "" }
{
  line = $0
  if (raw != "") {
    end = index(line, ")" raw "\"")
    if (end == 0) next
    line = substr(line, end + length(raw) + 2)
    raw = ""
  }
  # A raw string that does not end on this line.
  while (match(line, /R"[^(]*\(/)) {
    delim = substr(line, RSTART + 2, RLENGTH - 3)
    rest = substr(line, RSTART + RLENGTH)
    end = index(rest, ")" delim "\"")
    if (end == 0) { raw = delim; line = substr(line, 1, RSTART - 1); break }
    line = substr(line, 1, RSTART - 1) "\"\"" substr(rest, end + length(delim) + 2)
  }
  if (pending_file != "") {
    if (line !~ /make_schema\(/) print pending_file ":" pending_line ":" pending_name ":" pending_text
    pending_file = ""
  }
  if (line ~ /^[ \t]*\/\//) next
  if (line ~ /std::once_flag|log::get\(|make_schema\(|SchemaPtr/) next
  name = ""
  if (line ~ /^[ \t]+static[ \t]+/) {
    if (line ~ /static[ \t]+(inline[ \t]+)?(constexpr|const)[ \t]/) next
    # `static T name(arguments);` is a variable when an argument is an expression (a number, a text,
    # a member or a call), else the declaration of a static member function.
    if (line ~ /^[ \t]+static[ \t]+[^=;{]*\(/) {
      if (line !~ /^[ \t]+static[ \t]+[A-Za-z_][A-Za-z0-9_:<>, *&]*[ \t*&]+[A-Za-z0-9_]+\((.*[0-9"]|.*[a-z_]\.[a-z_]|.*->|.*\(\)).*\);[ \t]*$/) next
      args = line; sub(/^[^(]*\(/, "", args)
      if (args ~ /const[ \t]|[A-Za-z_>]&|[A-Za-z0-9_>][ \t]+[A-Za-z_]/) next  # a parameter list: types and names
      decl = line; sub(/\(.*$/, "", decl)
      n = split(decl, w, /[ \t*&]+/); name = w[n]
      print FILENAME ":" FNR ":" name ":" line
      next
    }
    if (line !~ /(;|=|\{)[ \t]*$/ && line !~ /=/) next
    decl = line; sub(/[ \t]*(=|\{|;).*$/, "", decl)
    n = split(decl, w, /[ \t*&]+/); name = w[n]
    # `static auto s =` ending the line: a schema when the next line makes one.
    if (line ~ /=[ \t]*$/) { pending_file = FILENAME; pending_line = FNR; pending_name = name; pending_text = line; next }
  } else if (line ~ /^(static[ \t]+|inline[ \t]+|thread_local[ \t]+)*[A-Za-z_][A-Za-z0-9_:<>, *&]*[ \t*&]+[A-Za-z0-9_]+[ \t]*(\[[^]]*\])?[ \t]*(=.*|\{.*|;)$/) {
    if (line ~ /^(using|return|typedef|extern|namespace|class|struct|enum|template|friend|constexpr|const|inline constexpr|inline const|static constexpr|static const|case|public|private|protected|goto|delete|else|do)[ \t:]/) next
    decl = line; sub(/[ \t]*(\[[^]]*\])?[ \t]*(=|\{|;).*$/, "", decl)
    n = split(decl, w, /[ \t*&]+/); name = w[n]
  }
  if (name != "") print FILENAME ":" FNR ":" name ":" line
}
