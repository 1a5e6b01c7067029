# cmake -DSOURCE_DIR=<repo> -DROOTS_DIR=<folder of .crt> -DWORK=<scratch dir> -P trust_roots_test.cmake
# The trust roots from a folder of .crt files and from one bundle of the same certificates
# (CRLF line ends, labels and a private key between them, as bundles have) must compile to
# the same certificates; a bundle without a certificate must stop the build.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(embed roots output)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOTS=${roots}" "-DOUTPUT=${output}"
                          -P "${SOURCE_DIR}/cmake/EmbedTrustRoots.cmake"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# The certificate strings alone, without comments naming where each came from.
function(certificates file out)
  file(STRINGS "${file}" lines REGEX "^    \"")
  list(LENGTH lines n)
  set(${out} "${lines}" PARENT_SCOPE)
  set(${out}_count ${n} PARENT_SCOPE)
endfunction()

file(GLOB crts "${ROOTS_DIR}/*.crt")
list(SORT crts)
set(bundle "## a bundle\r\n")
foreach(crt IN LISTS crts)
  file(READ "${crt}" pem)
  get_filename_component(label "${crt}" NAME_WE)
  string(REPLACE "\n" "\r\n" pem "${pem}")
  string(APPEND bundle "\r\n${label} [root; \"CA\"]\r\n=========\r\n${pem}")
endforeach()
string(APPEND bundle "-----BEGIN PRIVATE KEY-----\r\nQUJD\r\n-----END PRIVATE KEY-----\r\n")
file(WRITE "${WORK}/bundle.pem" "${bundle}")

embed("${ROOTS_DIR}" "${WORK}/from_dir.cpp")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "folder: ${err}")
endif()
embed("${WORK}/bundle.pem" "${WORK}/from_bundle.cpp")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bundle: ${err}")
endif()
certificates("${WORK}/from_dir.cpp" from_dir)
certificates("${WORK}/from_bundle.cpp" from_bundle)
if(from_dir_count LESS 100)
  message(FATAL_ERROR "only ${from_dir_count} lines of certificates from ${ROOTS_DIR}")
endif()
if(NOT from_dir STREQUAL from_bundle)
  message(FATAL_ERROR "the bundle (${from_bundle_count} lines) and the folder (${from_dir_count} lines) differ")
endif()
file(STRINGS "${WORK}/from_bundle.cpp" key_lines REGEX "PRIVATE KEY|QUJD")
if(key_lines)
  message(FATAL_ERROR "the private key was embedded: ${key_lines}")
endif()

file(WRITE "${WORK}/empty.pem" "# nothing here\n")
embed("${WORK}/empty.pem" "${WORK}/empty.cpp")
if(rc EQUAL 0 OR NOT err MATCHES "no PEM certificate")
  message(FATAL_ERROR "a bundle without certificates was accepted: ${rc} ${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
