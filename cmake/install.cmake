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
  string(REGEX REPLACE "/$" "" MORA_PKGCONFIG_TO_PREFIX "${MORA_PKGCONFIG_TO_PREFIX}")  # "../..", not "../../"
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
set(MORA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/mora-tif)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/usage.md
  ${PROJECT_SOURCE_DIR}/docs/sample-preview.png DESTINATION ${MORA_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${MORA_DOC_DIR})

# The manual page and the bash completion are made from the tool itself (its --help) and from
# docs/mora-tif.1.scd; a build without scdoc, or a cross build that cannot run the tool, goes without them.
if(TARGET mora-tif AND NOT CMAKE_CROSSCOMPILING)
  find_program(MORA_SCDOC scdoc)
  find_program(MORA_GZIP gzip)
  if(MORA_SCDOC AND MORA_GZIP)
    set(man_page ${PROJECT_BINARY_DIR}/packaging/mora-tif.1.gz)
    add_custom_command(OUTPUT ${man_page}
      COMMAND sh -c "'${MORA_SCDOC}' < '${PROJECT_SOURCE_DIR}/docs/mora-tif.1.scd' | '${MORA_GZIP}' -9n > '${man_page}'"
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/mora-tif.1.scd VERBATIM)
    add_custom_target(mora_tif_man ALL DEPENDS ${man_page})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "scdoc or gzip not found: the manual page is not built")
  endif()
  set(completion ${PROJECT_BINARY_DIR}/packaging/mora-tif.bash)
  add_custom_command(OUTPUT ${completion}
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/make-bash-completion.sh $<TARGET_FILE:mora-tif> ${completion}
    DEPENDS mora-tif ${PROJECT_SOURCE_DIR}/packaging/make-bash-completion.sh VERBATIM)
  add_custom_target(mora_tif_completion ALL DEPENDS ${completion})
  if(MORA_BUILD_TESTS)
    add_test(NAME tools_manual_page_documents_every_option
      COMMAND ${PROJECT_SOURCE_DIR}/packaging/check-man-options.sh $<TARGET_FILE:mora-tif>
              ${PROJECT_SOURCE_DIR}/docs/mora-tif.1.scd)
  endif()
  install(FILES ${completion} RENAME mora-tif DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endif()

# Packages.
set(CPACK_PACKAGE_NAME mora-tif)
set(CPACK_PACKAGE_VENDOR "mora_tif developers")
set(CPACK_PACKAGE_CONTACT "mora_tif developers <mora-tif@users.noreply.localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TIFF import filter producing Windows metafiles")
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
  # cpack puts the summary above this text and indents every line by one space itself.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "mora_tif turns TIFF scans, faxes and pictures into Windows metafiles (WMF)\n"
    "that documents can place.\n"
    "\n"
    "The package holds the filter as a shared object for document hosts\n"
    "(/usr/lib/mora_tif.flt), its C header and CMake and pkg-config files, and\n"
    "the mora-tif command-line tool, which converts TIFF files to .wmf files,\n"
    "draws metafiles as PNG pictures and shows how the filter reads a file.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  # The filter is a shared object in /usr/lib: the loader's cache is renewed through dpkg's trigger.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  find_program(MORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(MORA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libpng16-16")
  endif()
  # A native package's change log, compressed as Debian keeps it.
  find_program(MORA_GZIP gzip)
  if(MORA_GZIP)
    set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
    add_custom_command(OUTPUT ${changelog}
      COMMAND ${MORA_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${changelog}
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
    add_custom_target(mora_tif_changelog ALL DEPENDS ${changelog})
    install(FILES ${changelog} DESTINATION ${MORA_DOC_DIR})
  endif()
endif()
include(CPack)
