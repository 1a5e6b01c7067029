# cmake -DROOTS=<dir or file> -DOUTPUT=<file.cpp> -P EmbedTrustRoots.cmake
# Writes a C++ source holding the PEM certificates of ROOTS, one string per certificate, so
# the daemon trusts exactly the roots it was built with and never reads a store at run time.
# ROOTS is a folder of `.crt` files (Debian's ca-certificates) or one PEM bundle file (what
# Homebrew's ca-certificates installs); both give the same set.
if(IS_DIRECTORY "${ROOTS}")
  file(GLOB files "${ROOTS}/*.crt")
  list(SORT files)
  set(origin "the .crt files of ${ROOTS}")
else()
  set(files "${ROOTS}")
  set(origin "the bundle ${ROOTS}")
endif()
if(NOT files OR NOT EXISTS "${ROOTS}")
  message(FATAL_ERROR "no .crt files in ${ROOTS}: set NOLVA_TRUST_ROOTS_DIR to ca-certificates' "
                      "mozilla folder or NOLVA_TRUST_ROOTS_FILE to a PEM bundle")
endif()

set(body "")
set(count 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  # Only armour and base64 lines are read, so nothing that could need escaping in C++ (or
  # that a CMake list would misread) reaches the loop; labels and comments are skipped.
  file(STRINGS "${f}" lines REGEX "^(-----(BEGIN|END) [A-Z0-9 ]+-----|[A-Za-z0-9+/=]+)\r?$")
  set(inside FALSE)
  set(index 0)
  foreach(line IN LISTS lines)
    string(REPLACE "\r" "" line "${line}")
    if(line STREQUAL "-----BEGIN CERTIFICATE-----")
      set(inside TRUE)
      math(EXPR index "${index} + 1")
      string(APPEND body "    // ${name} #${index}\n    \"${line}\\n\"\n")
    elseif(inside AND line STREQUAL "-----END CERTIFICATE-----")
      set(inside FALSE)
      string(APPEND body "    \"${line}\\n\",\n")
      math(EXPR count "${count} + 1")
    elseif(inside AND line MATCHES "^-----")
      message(FATAL_ERROR "${f}: \"${line}\" inside a certificate")
    elseif(inside)
      string(APPEND body "    \"${line}\\n\"\n")
    endif()
  endforeach()
  if(inside)
    message(FATAL_ERROR "${f}: a certificate without its END line")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no PEM certificate in ${ROOTS}")
endif()

set(text "// Generated at build time from ${count} certificates: ${origin}.
#include \"uplink/detail/trust_roots.hpp\"

namespace nolva::uplink::detail {
namespace {

constexpr std::string_view kMozillaRoots[] = {
${body}};

}  // namespace

std::span<const std::string_view> mozilla_trust_roots() { return kMozillaRoots; }

}  // namespace nolva::uplink::detail
")

# Rewrite only on change, so a rebuild after touching nothing compiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
