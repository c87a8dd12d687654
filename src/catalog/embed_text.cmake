# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
# Writes a C++ file that defines `extern const std::string_view SYMBOL` over
# the input's exact bytes. The bytes go in as numbers rather than a raw string
# literal, because the compiler would turn CRLF line ends in a literal into LF.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n\n"
"namespace ${NAMESPACE} {\n"
"namespace {\n"
"constexpr char ${SYMBOL}_bytes[${byte_count} + 1] = {\n    ${bytes}0x00};\n"
"}  // namespace\n\n"
"extern const std::string_view ${SYMBOL};\n"
"constinit const std::string_view ${SYMBOL}{${SYMBOL}_bytes, ${byte_count}};\n\n"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
