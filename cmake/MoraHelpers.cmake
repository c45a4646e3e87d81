# mora_library(NAME SOURCES...): one subsystem, compiled once as the object library NAME_objects (with the
# project's include root and warnings) and archived as the static library NAME. How the sources are compiled
# (definitions, warnings, the headers of outside libraries) and the outside libraries they call are set on
# NAME_objects; which other subsystems' archives a link of NAME needs, on NAME. The shared library takes the
# object libraries themselves, so that all of the filter is in it whatever order its parts are named in.
# Every source file of the folders it names must be listed (mora_check_listed).
function(mora_library name)
  mora_check_listed(${ARGN})
  add_library(${name}_objects OBJECT ${ARGN})
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_objects PRIVATE mora_warnings)
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC ${name}_objects)
endfunction()

# mora_add_test(NAME SOURCES... [LIBS libs...]): a GoogleTest executable registered with CTest.
function(mora_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE mora_test_main mora_test_support ${ARG_LIBS} GTest::gtest mora_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MORA_CORPUS_DIR=${MORA_CORPUS_DIR}")
endfunction()

# mora_check_listed(SOURCES... [PATTERNS globs...]): fails the configuration when a folder of the given sources
# holds a file matching the patterns (default: the source files, *.cpp *.c *.S) that is not among them, so a new
# file cannot be left out of its CMakeLists.txt unnoticed. Relative names are taken from the current source folder.
function(mora_check_listed)
  cmake_parse_arguments(ARG "" "" "PATTERNS" ${ARGN})
  if(NOT ARG_PATTERNS)
    set(ARG_PATTERNS *.cpp *.c *.S)
  endif()
  set(listed "")
  set(folders "")
  foreach(source IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND listed ${path})
    get_filename_component(folder ${path} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    list(TRANSFORM ARG_PATTERNS PREPEND "${folder}/" OUTPUT_VARIABLE globs)
    file(GLOB present ${globs})
    foreach(path IN LISTS present)
      if(NOT path IN_LIST listed)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${path})
        message(FATAL_ERROR "${shown} is not listed in ${CMAKE_CURRENT_LIST_FILE}")
      endif()
    endforeach()
  endforeach()
endfunction()
