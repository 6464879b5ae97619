# Turns a binary file into a C++ array: cmake -DIN=file -DOUT=file.cpp -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT}
"// Generated from ${IN}; do not edit.\n#include \"s3cev40/boot_rom.h\"\nnamespace velora {\nconst unsigned char kBootRom[] = {${body}};\nconst size_t kBootRomSize = ${size};\n}\n")
