# cmake -DROOTS_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedTrustRoots.cmake
# Writes a C++ source holding every `.crt` under ROOTS_DIR as PEM text, one string per file,
# so the daemon trusts exactly the roots it was built with and never reads a store at run time.
file(GLOB files "${ROOTS_DIR}/*.crt")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no .crt files in ${ROOTS_DIR}: set NOLVA_TRUST_ROOTS_DIR to ca-certificates' mozilla folder")
endif()

set(body "")
set(count 0)
foreach(f IN LISTS files)
  file(READ "${f}" pem)
  string(REPLACE "\r" "" pem "${pem}")
  if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
    continue()
  endif()
  # Keep only PEM lines (armour and base64): nothing that could need escaping in C++.
  string(REPLACE "\n" ";" lines "${pem}")
  get_filename_component(name "${f}" NAME)
  string(APPEND body "    // ${name}\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^-----(BEGIN|END) CERTIFICATE-----$" OR line MATCHES "^[A-Za-z0-9+/=]+$")
      string(APPEND body "    \"${line}\\n\"\n")
    endif()
  endforeach()
  string(APPEND body "    ,\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no PEM certificate in ${ROOTS_DIR}")
endif()

set(text "// Generated at build time from ${count} certificates of ca-certificates' mozilla folder.
#include \"broker/detail/trust_roots.hpp\"

namespace nolva::broker::detail {
namespace {

constexpr std::string_view kMozillaRoots[] = {
${body}};

}  // namespace

std::span<const std::string_view> mozilla_trust_roots() { return kMozillaRoots; }

}  // namespace nolva::broker::detail
")

# Rewrite only on change, so a rebuild after touching nothing compiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
