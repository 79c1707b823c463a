# What `cmake --install` puts under the prefix, and the Debian package CPack builds from it:
# the two programs, their man pages, the README, and the copyright file and changelog that a Debian
# package carries (cmake/debian/, in Debian's formats). Nothing else of the build is installed (the
# module libraries are static and private; tests and benchmarks stay in the build tree).

include(GNUInstallDirs)

install(TARGETS depthwarden-tui depthwarden-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog goes in compressed, as changelog.gz (the name of a package's own changelog when
# the package has no Debian revision), without a time stamp so that rebuilds are byte-identical.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(DEPTHWARDEN_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${DEPTHWARDEN_CHANGELOG_GZ}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${DEPTHWARDEN_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the changelog")
add_custom_target(depthwarden-changelog ALL DEPENDS ${DEPTHWARDEN_CHANGELOG_GZ})
install(FILES ${DEPTHWARDEN_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(DEPTHWARDEN_MAN)
  install(FILES ${DEPTHWARDEN_MAN_DIR}/depthwarden-tui.1.gz ${DEPTHWARDEN_MAN_DIR}/depthwarden-sim.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(CODE "message(FATAL_ERROR \"This build has no man pages (DEPTHWARDEN_MAN=OFF). Install help2man and \"
                \"configure with -DDEPTHWARDEN_MAN=ON to install or package the programs.\")")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "depthwarden-tui developers")
set(CPACK_PACKAGE_CONTACT "depthwarden-tui developers <depthwarden-tui@quorvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal Level II market depth viewer")
# One line per list item (so no line holds a semicolon, CMake's list separator): CPack indents each
# as a line of the extended description, which Debian wants at most 80 columns wide.
set(CPACK_PACKAGE_DESCRIPTION
  "A full-screen terminal program that shows live Level II market depth for one"
  "US stock at a time: an aggregated order-book ladder with size bars and a"
  "per-market-maker breakdown, a time-and-sales tape, a braille price chart or"
  "in its place a liquidity heatmap (resting size by price over time, with the"
  "trades drawn over it), order-flow figures, volume and VWAP, and LULD price"
  "bands. Market data comes from the Quorvane relay (WebSocket or QUIC) or"
  "straight from TWS / IB Gateway, and a session can be recorded and replayed."
  "."
  "The package also holds depthwarden-sim, a local market simulator for trying"
  "the viewer without a network.")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries come from dpkg-shlibdeps over the installed programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# --time-zone reads the system's zone database (a named zone; UTC, the default, needs none).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS tzdata)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
