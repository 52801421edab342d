# What an install holds beside the programs and the audits, and the packages
# CPack makes of it (cmake --workflow --preset package, README.md): the
# Debian package, the binary tarball and the source tarball, in
# build/packages/, named from project(): zelk-test-helper_1.1.0_amd64.deb,
# zelk-test-helper-1.1.0-Linux.tar.gz and zelk-test-helper-1.1.0.tar.gz.
set(zelk_packaging ${CMAKE_CURRENT_LIST_DIR})
set(zelk_staged ${PROJECT_BINARY_DIR}/packaging)
set(ZELK_MAINTAINER "the zelk_test_helper authors <zelk-test-helper@invalid.invalid>" CACHE STRING
  "The Debian package's maintainer: Name <address>")

# The documents are made at configure time, so that an install after a build
# of the helper alone (README.md) holds them too. zelk_gzip() compresses a
# file as Debian keeps it, where gzip is found, and names the file to install.
find_program(ZELK_GZIP gzip)
function(zelk_gzip file result)
  if(ZELK_GZIP)
    execute_process(COMMAND ${ZELK_GZIP} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
    set(${result} ${file}.gz PARENT_SCOPE)
  else()
    set(${result} ${file} PARENT_SCOPE)
  endif()
endfunction()

# The manual pages, with this version and the audits' shared sections in
# each audit's page; each C launcher's name leads to the launcher audit's
# page, which describes it.
file(READ ${PROJECT_SOURCE_DIR}/man/audit-common.roff.in ZELK_AUDIT_COMMON)
string(STRIP "${ZELK_AUDIT_COMMON}" ZELK_AUDIT_COMMON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/audit-common.roff.in)
foreach(page zelk_test_helper.1 zelk-shell-audit.1 zelk-launch-audit.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${zelk_staged}/${page} @ONLY)
  zelk_gzip(${zelk_staged}/${page} manual)
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
if(ZELK_GZIP)
  foreach(launcher zelk_fork_exec zelk_posix_spawn)
    file(CREATE_LINK zelk-launch-audit.1.gz ${zelk_staged}/${launcher}.1.gz SYMBOLIC)
    install(FILES ${zelk_staged}/${launcher}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endif()

# Debian's copyright file, machine-readable, from LICENSE; and its changelog
# of this release, whose words CHANGELOG.md holds.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE zelk_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)\n\n(.*)" _ "${zelk_license}")
set(zelk_copyright_holders "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" zelk_terms)
string(REPLACE "\n\n" "\n.\n" zelk_terms "${zelk_terms}")
string(REPLACE "\n" "\n " zelk_terms " ${zelk_terms}")
configure_file(${zelk_packaging}/copyright.in ${zelk_staged}/copyright @ONLY)
configure_file(${zelk_packaging}/changelog.in ${zelk_staged}/changelog @ONLY)
zelk_gzip(${zelk_staged}/changelog changelog)
install(FILES ${zelk_staged}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The static programs are the design, and lintian is told why (README.md).
install(FILES ${zelk_packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME zelk-test-helper)

set(CPACK_PACKAGE_NAME zelk-test-helper)
set(CPACK_PACKAGE_VENDOR "the zelk_test_helper authors")
set(CPACK_PACKAGE_CONTACT "${ZELK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "child process that reports what its parent handed down")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME zelk-test-helper-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis is the summary above; this is the text under it.
file(READ ${zelk_packaging}/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME zelk-test-helper-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "__pycache__" "/CMakeUserPresets\\\\.json$")
include(CPack)
