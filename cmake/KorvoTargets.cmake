# Helpers shared by every folder's CMakeLists.

# Adds every direct subfolder of <dir> that has a CMakeLists.txt, so that a new program, tool or test folder
# needs no edit of a shared file.
function(korvo_add_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT _children)
  foreach(child IN LISTS _children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# korvo_program(<name> SOURCES ... LIBS ...): a program of the suite, landing in BUILD/bin.
function(korvo_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  add_dependencies(${name} korvo_root_tree)
endfunction()

# korvo_unit_test(<name> SOURCES ... LIBS ...): a GoogleTest program whose cases carry the label `unit`.
function(korvo_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# korvo_integration_test(<name> SOURCES ... LIBS ... [DEPENDS programs...]): a GoogleTest program that
# starts programs and uses the build's ROOT. Such tests run one at a time (resource lock on ROOT).
function(korvo_integration_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KORVO_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} korvo_root_tree ${T_DEPENDS})
  gtest_discover_tests(${name}
    PROPERTIES LABELS integration RESOURCE_LOCK korvo_root TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
