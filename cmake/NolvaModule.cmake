# nolva_module(<name> SOURCES ... DEPS ...)
# One static library per module, named nolva_<name>, that links only the modules it names,
# so a dependency pointing the wrong way fails to link instead of quietly compiling.
function(nolva_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(nolva_${name} STATIC ${M_SOURCES})
  target_include_directories(nolva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nolva_${name} PUBLIC ${M_DEPS})
endfunction()

# nolva_test(<name> SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
# Tests find the built daemon through NOLVAD_BINARY.
function(nolva_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(env "NOLVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(TARGET nolvad)
    add_dependencies(${name} nolvad)
    list(APPEND env "NOLVAD_BINARY=$<TARGET_FILE:nolvad>")
  endif()
  # gtest_discover_tests flattens a list-valued ENVIRONMENT into separate arguments and
  # drops all but the first, so the environment is attached by a script run after discovery.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  set(env_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(GENERATE OUTPUT "${env_script}" CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_script}")
endfunction()
