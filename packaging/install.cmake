# Run by `cmake --install`: installs the built front end (web/dist, or the directory named by the
# environment variable CORVANE_WEB_DIST) under share/corvane/web and the systemd user unit, which
# names the server where this installation puts it.
set(dist "$ENV{CORVANE_WEB_DIST}")
if(dist STREQUAL "")
  set(dist "${CORVANE_SOURCE_DIR}/web/dist")
endif()
if(NOT EXISTS "${dist}/index.html")
  message(FATAL_ERROR "no built front end in ${dist}: run web/scripts/build.sh first")
endif()
file(INSTALL "${dist}/" DESTINATION "${CMAKE_INSTALL_PREFIX}/${CORVANE_WEB_DESTINATION}")

set(CORVANE_SERVER "${CMAKE_INSTALL_PREFIX}/${CORVANE_BIN_DESTINATION}/corvane-server")
configure_file("${CORVANE_SOURCE_DIR}/packaging/corvane.service.in"
               "${CORVANE_BINARY_DIR}/corvane.service" @ONLY)
file(INSTALL "${CORVANE_BINARY_DIR}/corvane.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/${CORVANE_UNIT_DESTINATION}")
