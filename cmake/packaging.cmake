# What `cmake --install` puts under the prefix, and the Debian package CPack builds from it:
# the two programs, their man pages and the README. Nothing else of the build is installed (the
# module libraries are static and private; tests and benchmarks stay in the build tree).

include(GNUInstallDirs)

install(TARGETS depthwarden-tui depthwarden-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
set(CPACK_PACKAGE_DESCRIPTION
  "A full-screen terminal program that shows live Level II market depth for one US stock at a time: "
  "an aggregated order-book ladder with size bars and a per-market-maker breakdown, a time-and-sales "
  "tape, a braille price chart, order-flow figures, volume and VWAP, and LULD price bands. Market data "
  "comes from the Quorvane relay (WebSocket or QUIC) or straight from TWS / IB Gateway. The package "
  "also holds depthwarden-sim, a local market simulator for trying the viewer without a network.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries come from dpkg-shlibdeps over the installed programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
