# The release: the Debian package, made by CPack from this build, and the
# rest of dist/ (release/dist.cmake), from this build, drvmov.exe and
# drvmov.com, built here as their own projects.

# Debian's layout: the manual page, the changelog, the README and the pages
# of docs/ compressed without a name or time stamp (policy 12.3), the
# copyright file in its machine-readable form, and the lintian overrides
# with the reasons for them.
set(deb ${CMAKE_BINARY_DIR}/deb)
configure_file(release/changelog.in ${deb}/changelog @ONLY)
file(GLOB pages RELATIVE ${PROJECT_SOURCE_DIR}/docs ${PROJECT_SOURCE_DIR}/docs/*.md)
list(SORT pages)
set(compressed ${deb}/drvmov.1.gz ${deb}/drvmov-all.1.gz ${deb}/changelog.gz ${deb}/README.md.gz)
set(compress
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/drvmov.1 > ${deb}/drvmov.1.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/library/drvmov-all.1 > ${deb}/drvmov-all.1.gz
  COMMAND gzip -9n -c ${deb}/changelog > ${deb}/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/README.md > ${deb}/README.md.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${deb}/docs)
set(sources)
foreach(page ${pages})
  list(APPEND compressed ${deb}/docs/${page}.gz)
  list(APPEND compress COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/${page} > ${deb}/docs/${page}.gz)
  list(APPEND sources ${PROJECT_SOURCE_DIR}/docs/${page})
endforeach()
# Each page, not their folder: an edit of a page leaves the folder's time.
add_custom_command(OUTPUT ${compressed} ${compress}
  DEPENDS ${CMAKE_BINARY_DIR}/drvmov.1 library/drvmov-all.1 ${deb}/changelog README.md
    ${sources})
add_custom_target(debian_files ALL DEPENDS ${compressed})
install(FILES ${deb}/drvmov.1.gz ${deb}/drvmov-all.1.gz DESTINATION share/man/man1)
install(FILES ${deb}/changelog.gz release/copyright ${deb}/README.md.gz
  DESTINATION share/doc/drvmov)
install(DIRECTORY ${deb}/docs DESTINATION share/doc/drvmov)
install(FILES release/lintian-overrides DESTINATION share/lintian/overrides RENAME drvmov)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drvmov)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "the drvmov authors <drvmov@users.noreply.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "retarget a card's control file to another drive or directory
A card file has a control file beside it: nineteen lines of MS-DOS text,
most of them paths. When a card's files move to another drive or
directory, drvmov rewrites the leading prefix of the path lines, sets the
ROM line and writes the control file back, exact to the byte and never
half-written.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
include(CPack)

include(ExternalProject)
ExternalProject_Add(release_exe
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/windows
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
ExternalProject_Add(release_com
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/dos
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/dos.cmake
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}
    -DVERSION=${PROJECT_VERSION} -DCPACK=${CMAKE_CPACK_COMMAND}
    -DPROGRAM=$<TARGET_FILE:drvmov> -DEXE=${CMAKE_BINARY_DIR}/windows/drvmov.exe
    -DCOM=${CMAKE_BINARY_DIR}/dos/drvmov.com
    -P ${PROJECT_SOURCE_DIR}/release/dist.cmake
  DEPENDS drvmov debian_files release_exe release_com
  VERBATIM)
