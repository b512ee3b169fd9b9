# Writes the bytes of IN as a C++ array to OUT: the panel page served at "/".
file(READ ${IN} bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${bytes}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" body "${body}")
file(WRITE ${OUT}.tmp
"// Generated from panel/index.html at build time; do not edit.\n"
"#include <cstddef>\n"
"namespace kaldrix::agent {\n"
"extern const unsigned char kPanelPage[] = {\n${body}0};\n"
"extern const std::size_t kPanelPageSize = ${length};\n"
"}  // namespace kaldrix::agent\n")
file(RENAME ${OUT}.tmp ${OUT})
