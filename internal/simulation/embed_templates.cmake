# Turns the built-in runtime manifests and scene catalog into a C++ source file:
#   cmake -DOUTPUT=<file.cpp> -DFILES="<name>=<path>|..." -P embed_templates.cmake
set(entries "")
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
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND arrays "const char k_${id}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "      {\"${name}\", std::string(k_${id}, ${size})},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from internal/simulation/runtimes.d and scenes.d; do not edit.\n"
"#include <map>\n#include <string>\n"
"namespace talveron::simulation::detail {\n"
"namespace {\n${arrays}}  // namespace\n"
"std::map<std::string, std::string> BuiltinTemplateFiles() {\n"
"  return {\n${entries}  };\n}\n"
"}  // namespace talveron::simulation::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
