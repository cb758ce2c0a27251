# Turns the configuration template into a C++ source file:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <cstddef>\n"
"namespace talveron::config::detail {\n"
"extern const char kTemplateYAML[];\n"
"extern const std::size_t kTemplateYAMLSize;\n"
"const char kTemplateYAML[] = {\n  ${bytes}'\\0'};\n"
"const std::size_t kTemplateYAMLSize = ${size};\n"
"}  // namespace talveron::config::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
