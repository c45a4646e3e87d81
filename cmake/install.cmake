# Installation and packages: the tool, the filter, the public header for hosts, a CMake package and a
# pkg-config file; cpack makes a Debian package of the portable build and a ZIP of the Windows build.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mora_tif)
set(MORA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET mora-tif)
  install(TARGETS mora-tif RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET mora_tif_flt)
  # Hosts see the filter as mora_tif::mora_tif.
  set_target_properties(mora_tif_flt PROPERTIES EXPORT_NAME mora_tif)
  install(TARGETS mora_tif_flt EXPORT mora_tif_targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}   # the Windows DLL
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}   # the portable shared object
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}   # the Windows import library
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/mora_tif.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT mora_tif_targets NAMESPACE mora_tif:: FILE mora_tif-targets.cmake
    DESTINATION ${MORA_CMAKE_PACKAGE_DIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/mora_tif-config.cmake.in
    ${PROJECT_BINARY_DIR}/packaging/mora_tif-config.cmake INSTALL_DESTINATION ${MORA_CMAKE_PACKAGE_DIR})
  # 0.x releases may change the interface from one minor version to the next
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/mora_tif-config-version.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/mora_tif-config.cmake
    ${PROJECT_BINARY_DIR}/packaging/mora_tif-config-version.cmake DESTINATION ${MORA_CMAKE_PACKAGE_DIR})

  # The .pc file finds its prefix from where it lies, so the tree can be installed anywhere.
  file(RELATIVE_PATH MORA_PKGCONFIG_TO_PREFIX /root/${MORA_PKGCONFIG_DIR} /root)
  set(MORA_FILTER_FILE $<TARGET_FILE_NAME:mora_tif_flt>)
  if(WIN32)
    set(MORA_FILTER_LINK "-lmora_tif")  # the import library, libmora_tif.dll.a
  else()
    set(MORA_FILTER_LINK "-l:${MORA_FILTER_FILE}")  # the shared object itself: its name has no lib prefix
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/mora_tif.pc.in ${PROJECT_BINARY_DIR}/packaging/mora_tif.pc.gen @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/mora_tif.pc INPUT ${PROJECT_BINARY_DIR}/packaging/mora_tif.pc.gen)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/mora_tif.pc DESTINATION ${MORA_PKGCONFIG_DIR})
endif()

# under the package's name, where Debian keeps every package's documents
foreach(doc README.md docs/usage.md docs/sample-preview.png)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mora-tif)
  endif()
endforeach()

# Packages.
set(CPACK_PACKAGE_NAME mora-tif)
set(CPACK_PACKAGE_VENDOR "mora_tif developers")
set(CPACK_PACKAGE_CONTACT "mora_tif developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TIFF import filter producing Windows metafiles, with the mora-tif tool")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME mora_tif-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "TIFF import filter producing Windows metafiles\n The mora_tif filter (mora_tif.flt) imports TIFF scans, faxes and pictures\n (uncompressed, PackBits, CCITT Modified Huffman, LZW) as Windows metafiles.\n The package holds the filter as a shared object for hosts, its header, and\n the mora-tif command-line tool, which converts TIFF files to .wmf files,\n draws metafiles as PNG and shows how the filter reads a file.")
  find_program(MORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(MORA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libpng16-16")
  endif()
endif()
include(CPack)
