# nolva_module(<name> SOURCES ... DEPS ...)
# One static library per module, named nolva_<name>, that links only the modules it names,
# so a dependency pointing the wrong way fails to link instead of quietly compiling.
function(nolva_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(nolva_${name} STATIC ${M_SOURCES})
  target_include_directories(nolva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nolva_${name} PUBLIC ${M_DEPS})
  # Recorded for the include check: the module's directory under src/ and its module deps.
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY NOLVA_MODULES ${name})
  set_property(GLOBAL PROPERTY NOLVA_MODULE_DIR_${name} ${dir})
  set(deps "")
  foreach(dep IN LISTS M_DEPS)
    if(dep MATCHES "^nolva_(.+)$")
      list(APPEND deps ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY NOLVA_MODULE_DEPS_${name} ${deps})
endfunction()

# nolva_check_includes(): after every module. Writes the module graph (taken from the DEPS
# above, so it is written once) and checks each module's includes against it on every build;
# an include along an edge the graph lacks fails the build.
function(nolva_check_includes)
  get_property(modules GLOBAL PROPERTY NOLVA_MODULES)
  # What each module reaches, directly or through others.
  foreach(module IN LISTS modules)
    get_property(reach GLOBAL PROPERTY NOLVA_MODULE_DEPS_${module})
    set(seen "")
    while(reach)
      list(POP_FRONT reach next)
      if(next IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${next})
      get_property(more GLOBAL PROPERTY NOLVA_MODULE_DEPS_${next})
      list(APPEND reach ${more})
    endwhile()
    # Modules sharing a directory (broker and its connection layer) check as one.
    get_property(dir GLOBAL PROPERTY NOLVA_MODULE_DIR_${module})
    foreach(dep IN LISTS seen)
      get_property(dep_dir GLOBAL PROPERTY NOLVA_MODULE_DIR_${dep})
      list(APPEND allowed_${dir} ${dep_dir})
    endforeach()
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(graph "")
  set(sources "")
  foreach(dir IN LISTS dirs)
    if(allowed_${dir})
      list(REMOVE_DUPLICATES allowed_${dir})
    endif()
    list(JOIN allowed_${dir} " " line)
    string(APPEND graph "${dir}: ${line}\n")
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS
         "${PROJECT_SOURCE_DIR}/src/${dir}/*.hpp" "${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp")
    list(APPEND sources ${dir_sources})
  endforeach()
  set(graph_file "${PROJECT_BINARY_DIR}/module_graph.txt")
  file(WRITE "${graph_file}" "${graph}")
  set(stamp "${PROJECT_BINARY_DIR}/module_includes.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src" "-DGRAPH=${graph_file}"
            "-DSTAMP=${stamp}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    DEPENDS ${sources} "${graph_file}" "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    COMMENT "Checking module includes against the module graph"
    VERBATIM)
  add_custom_target(module_includes ALL DEPENDS "${stamp}")
  # The daemon is not built from a tree whose includes break the graph.
  add_dependencies(nolvad module_includes)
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
