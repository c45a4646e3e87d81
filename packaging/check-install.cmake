# Installs the build into a fresh prefix, builds the example host against the installed package (CMake and
# pkg-config), runs it on a TIFF file, and makes the Debian package.
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DSAMPLE=... -DBINDIR=... -DLIBDIR=... -DINCLUDEDIR=...
#       -DHOST_FLAGS=... -P check-install.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR SAMPLE BINDIR LIBDIR INCLUDEDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  string(TIMESTAMP now "%H:%M:%S")
  string(JOIN " " shown ${ARGN})
  message(STATUS "${now} ${shown}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file ${BINDIR}/mora-tif ${LIBDIR}/mora_tif.flt ${INCLUDEDIR}/mora_tif.h
        ${LIBDIR}/cmake/mora_tif/mora_tif-config.cmake ${LIBDIR}/pkgconfig/mora_tif.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

# The installed tool runs from its new place.
run(${prefix}/${BINDIR}/mora-tif --version)
message(STATUS "installed: ${RUN_OUTPUT}")

# A host built with CMake against the package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/packaging/example-host -B ${WORK_DIR}/host -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/host)
run(${WORK_DIR}/host/example-host ${SAMPLE})
if(NOT RUN_OUTPUT MATCHES "^bounds 0 0 [1-9][0-9]* [1-9][0-9]*, ")
  message(FATAL_ERROR "the host printed: ${RUN_OUTPUT}")
endif()
message(STATUS "CMake host: ${RUN_OUTPUT}")
set(cmake_host_output "${RUN_OUTPUT}")

# The same host built with pkg-config.
find_program(PKG_CONFIG pkg-config)
find_program(CC NAMES cc gcc clang)
if(PKG_CONFIG AND CC)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs mora_tif)
  separate_arguments(flags UNIX_COMMAND "${RUN_OUTPUT}")
  separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
  run(${CC} ${host_flags} ${SOURCE_DIR}/packaging/example-host/host.c ${flags}
      -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pkg-config-host)
  run(${WORK_DIR}/pkg-config-host ${SAMPLE})
  if(NOT RUN_OUTPUT STREQUAL cmake_host_output)
    message(FATAL_ERROR "the pkg-config host printed: ${RUN_OUTPUT}")
  endif()
else()
  message(STATUS "no pkg-config or C compiler: the pkg-config host is not built")
endif()

# The Debian package holds the same files under /usr.
find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB AND EXISTS ${BUILD_DIR}/CPackConfig.cmake)
  run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package)
  file(GLOB debs ${WORK_DIR}/package/*.deb)
  list(LENGTH debs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made ${count} Debian packages")
  endif()
  run(${DPKG_DEB} --contents ${debs})
  foreach(file usr/bin/mora-tif /mora_tif.flt usr/include/mora_tif.h /mora_tif-config.cmake /mora_tif.pc)
    string(FIND "${RUN_OUTPUT}" "${file}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the Debian package lacks ${file}:\n${RUN_OUTPUT}")
    endif()
  endforeach()
  message(STATUS "Debian package: ${debs}")
else()
  message(STATUS "no dpkg-deb: the Debian package is not made")
endif()
