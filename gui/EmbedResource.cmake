# SPDX-License-Identifier: MIT
# cmake -DIN=file.png -DOUT=file.cpp -DSYMBOL=name -P EmbedResource.cmake
# Writes a C++ unit holding the bytes of IN as
#   extern const unsigned char SYMBOL[]; extern const unsigned int SYMBOL_size;
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 16 bytes per line
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} by EmbedResource.cmake; do not edit.\n"
"extern const unsigned char ${SYMBOL}[];\n"
"extern const unsigned int ${SYMBOL}_size;\n"
"const unsigned char ${SYMBOL}[] = {\n  ${bytes}\n};\n"
"const unsigned int ${SYMBOL}_size = ${size};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
