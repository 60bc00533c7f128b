# Writes a C++ source that carries one file's bytes, so that the program needs no file on disk.
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DFUNCTION=<identifier> -P embed.cmake
# The source defines `std::string_view web::embedded::<FUNCTION>()` over a constant array.
foreach(var INPUT OUTPUT FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "embed.cmake: no such file: ${INPUT}")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  # a zero-length array is not C++; keep one byte that the view leaves out
  set(bytes "0x00,")
else()
  # 16 bytes to a line: the hex text is digit pairs, so every 32 digits end a line
  string(REPEAT "[0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()

get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${name} at build time; do not edit.
#include <string_view>

namespace web::embedded {
namespace {
const unsigned char kBytes[] = {
${bytes}
};
}  // namespace

std::string_view ${FUNCTION}() {
  return {reinterpret_cast<const char*>(kBytes), ${size}};
}
}  // namespace web::embedded
")
# an unchanged file keeps its time stamp, so its object is not compiled again
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
