# mora_library(NAME SOURCES...): one subsystem's static library, with the project's include root and warnings.
function(mora_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE mora_warnings)
endfunction()

# mora_add_test(NAME SOURCES... [LIBS libs...]): a GoogleTest executable registered with CTest.
function(mora_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE mora_test_main mora_test_support ${ARG_LIBS} GTest::gtest mora_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MORA_CORPUS_DIR=${MORA_CORPUS_DIR}")
endfunction()

# mora_glob_library(NAME DIR [EXCLUDE files...]): a subsystem library made of the .cpp files of one folder.
function(mora_glob_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c" "${dir}/*.S")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${dir}/${excluded}")
  endforeach()
  mora_library(${name} ${sources})
endfunction()
