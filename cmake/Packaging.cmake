# Installation (GNUInstallDirs) and the Debian package (CPack).
#
# Service files name the installed programs by absolute path, so they are filled in at
# install time from the prefix in force then: `cmake --install --prefix P` and CPack
# (which installs under /usr) both get files that point at their own binaries.
include(GNUInstallDirs)

set(nolva_programs nolvad)
if(TARGET nolva-broker)
  list(APPEND nolva_programs nolva-broker)
endif()
# What the package checks (scripts/package-check) expect to find installed.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/programs.txt" "${nolva_programs}\n")
install(TARGETS ${nolva_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# Man pages, compressed where gzip exists (Debian's policy; man reads them everywhere).
find_program(NOLVA_GZIP gzip)
set(nolva_man_out "${PROJECT_BINARY_DIR}/packaging/man")
set(nolva_man_pages)
foreach(program IN LISTS nolva_programs)
  set(page "${PROJECT_SOURCE_DIR}/packaging/man/${program}.1")
  if(NOLVA_GZIP)
    set(out "${nolva_man_out}/${program}.1.gz")
    add_custom_command(OUTPUT "${out}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${page}" "${nolva_man_out}/${program}.1"
      COMMAND "${NOLVA_GZIP}" -9nf "${nolva_man_out}/${program}.1"
      DEPENDS "${page}" VERBATIM)
  else()
    set(out "${page}")
  endif()
  list(APPEND nolva_man_pages "${out}")
endforeach()
add_custom_target(nolva_man_pages ALL DEPENDS ${nolva_man_pages})
install(FILES ${nolva_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

# nolva_install_configured(<template> <directory under the prefix> <component> [ALL|NOT_ALL])
# Installs <template> without its .in, with @NOLVA_BINDIR@ replaced by the installed bindir.
function(nolva_install_configured template directory component scope)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(out "${PROJECT_BINARY_DIR}/packaging/installed/${name}")
  set(exclude "")
  if(scope STREQUAL "NOT_ALL")
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(CODE "
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(NOLVA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    else()
      set(NOLVA_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    endif()
    configure_file(\"${template}\" \"${out}\" @ONLY)
    file(INSTALL \"${out}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${directory}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
    COMPONENT ${component} ${exclude})
endfunction()

# systemd looks for units under <prefix>/lib/systemd (/usr and /usr/local alike), never
# under a multiarch libdir. On macOS they install only when asked for by component.
set(nolva_systemd_scope ALL)
set(nolva_launchd_scope NOT_ALL)
if(APPLE)
  set(nolva_systemd_scope NOT_ALL)
  set(nolva_launchd_scope ALL)
endif()
nolva_install_configured("${PROJECT_SOURCE_DIR}/packaging/systemd/nolvad.service.in"
                         lib/systemd/user systemd ${nolva_systemd_scope})
if(TARGET nolva-broker)
  nolva_install_configured("${PROJECT_SOURCE_DIR}/packaging/systemd/nolva-broker.service.in"
                           lib/systemd/system systemd ${nolva_systemd_scope})
  # Documentation: the drop-in that makes that unit a node of a cluster of brokers.
  nolva_install_configured("${PROJECT_SOURCE_DIR}/packaging/systemd/nolva-broker-cluster.conf.in"
                           ${CMAKE_INSTALL_DATADIR}/doc/nolva/examples systemd ${nolva_systemd_scope})
endif()
# A template: each user installs a copy in ~/Library/LaunchAgents (see docs/install.md).
nolva_install_configured("${PROJECT_SOURCE_DIR}/packaging/launchd/com.nolva.nolvad.plist.in"
                         ${CMAKE_INSTALL_DATADIR}/nolva launchd ${nolva_launchd_scope})

# ---- Debian package -------------------------------------------------------------------
# nolva_<version>_<arch>.deb, dependencies computed from the binaries by dpkg-shlibdeps.
set(NOLVA_PACKAGE_MAINTAINER "nolva developers <nolva@nolva.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(nolva_doc_out "${PROJECT_BINARY_DIR}/packaging/doc")
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in" "${nolva_doc_out}/changelog" @ONLY)
if(NOLVA_GZIP AND NOT APPLE)
  add_custom_command(OUTPUT "${nolva_doc_out}/changelog.gz"
    COMMAND "${NOLVA_GZIP}" -9nkf "${nolva_doc_out}/changelog"
    DEPENDS "${nolva_doc_out}/changelog" VERBATIM)
  add_custom_target(nolva_changelog ALL DEPENDS "${nolva_doc_out}/changelog.gz")
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${nolva_doc_out}/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nolva COMPONENT programs)
endif()

set(CPACK_PACKAGE_NAME nolva)
set(CPACK_PACKAGE_VENDOR "nolva")
set(CPACK_PACKAGE_CONTACT "${NOLVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daemon serving git workspaces and terminals to a nolva broker")
set(CPACK_PACKAGE_DESCRIPTION "nolvad keeps one authenticated WebSocket (TLS) connection
from a developer's machine to a broker and serves the machine's git workspaces,
remote terminals, codex exec jobs and Codex assistant threads through it.
nolva-broker is the broker that daemons and their users' interfaces connect to.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS git)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The maintainer scripts make the broker's system user and its state directory (postinst),
# stop a running broker on removal (prerm) and remove its state on purge (postrm). adduser
# is what postinst calls; dpkg-shlibdeps appends the libraries.
if(TARGET nolva-broker)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
      "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
      "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
