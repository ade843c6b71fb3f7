# Install-time part of `make install`: the systemd unit with this prefix's paths
# written into it, and the configuration file unless one is already there.
# Runs with the effective CMAKE_INSTALL_PREFIX (also after `cmake --install --prefix`);
# file(INSTALL) honours DESTDIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
if(IS_ABSOLUTE "${QUELLAN_BINDIR}")
  set(bindir "${QUELLAN_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${QUELLAN_BINDIR}")
endif()
set(docdir "${CMAKE_INSTALL_PREFIX}/share/doc/quellan")

file(READ "${QUELLAN_SOURCE_DIR}/deploy/quellan.service" unit)
string(REPLACE "/usr/local/bin/quellan" "${bindir}/quellan" unit "${unit}")
string(REPLACE "/etc/quellan/config.json" "${sysconf}/quellan/config.json" unit "${unit}")
string(REPLACE "file:///usr/local/share/doc/quellan/" "file://${docdir}/" unit "${unit}")
# One staged copy per destination, so that installs from one build tree into
# several places at once do not write each other's unit.
string(MD5 dest "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${QUELLAN_BINARY_DIR}/quellan.service.install-${dest}")
file(WRITE "${staged}" "${unit}")
file(INSTALL "${staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     RENAME quellan.service PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An operator's edited configuration survives a reinstall. It may name secrets
# (or hold a password in the endpoint), so it is not world-readable; the unit
# passes it to the agent as a credential.
if(EXISTS "$ENV{DESTDIR}${sysconf}/quellan/config.json")
  message(STATUS "Keeping: $ENV{DESTDIR}${sysconf}/quellan/config.json")
else()
  file(INSTALL "${QUELLAN_SOURCE_DIR}/deploy/config.json" DESTINATION "${sysconf}/quellan"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
