# The Debian package: cpack -G DEB in a build configured with prefix /usr
# (and BUILD_TESTING=OFF, so that it needs no test library) gives
# corvane_VERSION-REVISION_ARCH.deb.

find_program(GZIP gzip REQUIRED)
set(changelog ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian > ${changelog}
                   DEPENDS packaging/changelog.Debian VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
# The package's README is the operator's first page; docs/cluster.md the
# guide that corvane.toml(5) names for several hosts.
install(FILES packaging/copyright ${changelog} packaging/README docs/cluster.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "the corvane developers")
set(CPACK_PACKAGE_CONTACT "corvane developers <corvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scheduling daemon for commands at named minutes")
# CPack indents the lines and writes the empty one as " .".
set(CPACK_PACKAGE_DESCRIPTION "corvane reads named schedule entries (five time fields and a command)
from a TOML file and starts each command as a child process at second 0
of the minutes its line names. SIGHUP re-reads the file and applies the
changes; it runs as a systemd notify service.

corvane-check tells, before the daemon sees a change, whether each entry
will be accepted, what exactly it will run and when; corvanectl asks the
running daemon.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the binaries' own libraries (dpkg-shlibdeps), nothing
# from the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Install into the staging directory under DESTDIR with the real prefix, so
# that the unit says /usr/bin and the configuration lands in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
