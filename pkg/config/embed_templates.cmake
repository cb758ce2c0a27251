# Turns the built-in template files into a C++ source file:
#   cmake -DOUTPUT=<file.cpp> -DFILES="<name>=<path>|..." -P embed_templates.cmake
# Each <name> is the file's "/"-separated path inside the template set.
set(arrays "")
set(entries "")
set(index 0)
string(REPLACE "|" ";" FILES "${FILES}")
foreach(pair ${FILES})
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${pair}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(APPEND arrays "// ${name}\nconst char k_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "      {\"${name}\", std::string(k_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from the files under configs/; do not edit.\n"
"#include <map>\n#include <string>\n"
"namespace talveron::config::detail {\n"
"namespace {\n${arrays}}  // namespace\n"
"std::map<std::string, std::string> BuiltinTemplateFiles() {\n"
"  return {\n${entries}  };\n}\n"
"}  // namespace talveron::config::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
