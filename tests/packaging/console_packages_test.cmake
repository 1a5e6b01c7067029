# cmake -DSOURCE_DIR=<repo> -DWORK=<scratch dir> -P console_packages_test.cmake
# A configure that embeds the console must stop at once, on one line naming scripts/setup,
# when console/node_modules lacks a file the broker embeds; with the files it must pass.
# Each case configures a tiny project (no compiler) over a copy of the console's file list.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/project")
file(WRITE "${WORK}/project/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(console_packages NONE)
include(\"${SOURCE_DIR}/cmake/CheckConsolePackages.cmake\")
nolva_check_console_packages(\"\${CONSOLE_DIR}\")
")

include("${SOURCE_DIR}/cmake/CheckConsolePackages.cmake")
nolva_console_asset_files("${SOURCE_DIR}/console" listed)

# A console folder holding the listed files, empty, but for those matching <skip>.
function(console_copy name skip)
  set(dir "${WORK}/${name}/console")
  file(MAKE_DIRECTORY "${dir}")
  file(COPY "${SOURCE_DIR}/console/assets.cmake" DESTINATION "${dir}")
  foreach(file IN LISTS listed)
    if(skip STREQUAL "" OR NOT file MATCHES "${skip}")
      get_filename_component(parent "${dir}/${file}" DIRECTORY)
      file(MAKE_DIRECTORY "${parent}")
      file(TOUCH "${dir}/${file}")
    endif()
  endforeach()
endfunction()

# case | files left out | configure passes | a line of its error must match
set(cases
  "no node_modules|^node_modules/|FALSE|^ +nolva-broker embeds console/node_modules/.* is missing: run scripts/setup "
  "xterm.js's fit addon only|addon-fit|FALSE|^ +nolva-broker embeds console/node_modules/@xterm/addon-fit/.* run scripts/setup "
  "a console source listed but absent|^src/js/main[.]js$|FALSE|^ +console/assets.cmake lists src/js/main.js, which does not exist$"
  "everything present||TRUE|")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 skip)
  list(GET fields 2 passes)
  list(GET fields 3 want)
  string(MAKE_C_IDENTIFIER "${name}" id)
  console_copy("${id}" "${skip}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${WORK}/project" -B "${WORK}/${id}/build"
            "-DCONSOLE_DIR=${WORK}/${id}/console"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(passes AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the configure failed:\n${err}")
  endif()
  if(NOT passes)
    if(rc EQUAL 0)
      message(FATAL_ERROR "${name}: the configure passed")
    endif()
    string(REPLACE "\n" ";" lines "${err}")
    set(found FALSE)
    foreach(line IN LISTS lines)
      if(line MATCHES "${want}")
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${name}: no line of the error matches '${want}':\n${err}")
    endif()
  endif()
endforeach()
