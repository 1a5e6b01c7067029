# cmake -DASSETS_FILE=<console/assets.cmake> -DCONSOLE_DIR=<console> -DOUTPUT=<file.cpp>
#       [-DGZIP=<gzip program>] -P EmbedConsoleAssets.cmake
# Writes a C++ source holding every file NOLVA_CONSOLE_ASSETS lists, as bytes, each with its
# URL path and (when gzip is given and it saves space) a gzip-compressed copy.
include("${ASSETS_FILE}")
list(LENGTH NOLVA_CONSOLE_ASSETS n)
math(EXPR odd "${n} % 2")
if(odd OR n EQUAL 0)
  message(FATAL_ERROR "NOLVA_CONSOLE_ASSETS must hold pairs of <URL path> <file>")
endif()

function(hex_array name file out_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR bytes "${length} / 2")
  # Two hex digits per byte become "0xNN," (a string literal could not hold NUL bytes).
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  set(${out_var} "alignas(16) const char ${name}[${bytes} + 1] = {${hex} 0};\n" PARENT_SCOPE)
  set(${out_var}_size ${bytes} PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(index 0)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET NOLVA_CONSOLE_ASSETS ${i} url)
  list(GET NOLVA_CONSOLE_ASSETS ${j} file)
  set(path "${CONSOLE_DIR}/${file}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "console file ${path} (listed for ${url}) is missing; run npm ci in console/ (scripts/setup does)")
  endif()
  hex_array("kBody${index}" "${path}" body)
  string(APPEND arrays "${body}")
  set(gzip_entry "{}")
  if(GZIP)
    set(gz "${OUTPUT}.${index}.gz")
    execute_process(COMMAND "${GZIP}" -9 -n -c "${path}" OUTPUT_FILE "${gz}" RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      file(SIZE "${gz}" gz_size)
      # Worth it only when it saves at least a tenth.
      math(EXPR gz_tenths "${gz_size} * 10")
      math(EXPR body_tenths "${body_size} * 9")
      if(gz_tenths LESS body_tenths)
        hex_array("kGzip${index}" "${gz}" gzip)
        string(APPEND arrays "${gzip}")
        set(gzip_entry "{kGzip${index}, ${gzip_size}}")
      endif()
    endif()
    file(REMOVE "${gz}")
  endif()
  string(APPEND table "    {\"${url}\", \"${file}\", {kBody${index}, ${body_size}}, ${gzip_entry}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.new" "// Generated at build time from console/assets.cmake; do not edit.
#include \"broker/detail/assets.hpp\"

namespace nolva::broker::detail {
namespace {
${arrays}}  // namespace

const EmbeddedAsset kEmbeddedAssets[] = {
${table}};
const std::size_t kEmbeddedAssetCount = ${index};

}  // namespace nolva::broker::detail
")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
