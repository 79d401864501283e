# Installs the configuration and the systemd unit. This runs at install
# time, so that both follow the prefix the install is given
# (cmake --install build --prefix DIR), not only the configured one.
# Expects CORVANE_SOURCE_DIR (the unit's template), CORVANE_BINARY_DIR and
# the relative CORVANE_BINDIR and CORVANE_SYSCONFDIR (GNUInstallDirs'
# values). The configuration installed is packaging/corvane.toml, whose
# entries are all commented out: an installed daemon runs nothing until the
# operator writes the schedule.

set(prefix "${CMAKE_INSTALL_PREFIX}")
# GNUInstallDirs' rules for the full configuration directory.
if(IS_ABSOLUTE "${CORVANE_SYSCONFDIR}")
  set(etc "${CORVANE_SYSCONFDIR}")
elseif(prefix STREQUAL "/" OR prefix STREQUAL "/usr")
  set(etc "/${CORVANE_SYSCONFDIR}")
elseif(prefix MATCHES "^/opt/(.*)")
  set(etc "/${CORVANE_SYSCONFDIR}/opt/${CMAKE_MATCH_1}")
else()
  set(etc "${prefix}/${CORVANE_SYSCONFDIR}")
endif()
if(prefix STREQUAL "/" OR prefix STREQUAL "/usr")
  set(unitdir "/lib/systemd/system")
else()
  set(unitdir "${prefix}/lib/systemd/system")
endif()

# An installed configuration is the operator's: a new install never
# overwrites it.
set(config "${etc}/corvane/corvane.toml")
if(EXISTS "$ENV{DESTDIR}${config}")
  message(STATUS "Keeping: $ENV{DESTDIR}${config}")
else()
  file(INSTALL "${CMAKE_CURRENT_LIST_DIR}/../packaging/corvane.toml" DESTINATION "${etc}/corvane"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

set(BINDIR "${prefix}/${CORVANE_BINDIR}")
set(CONFIG "${config}")
file(READ "${CORVANE_SOURCE_DIR}/corvane.service.in" unit)
file(CONFIGURE OUTPUT "${CORVANE_BINARY_DIR}/install/corvane.service" CONTENT "${unit}" @ONLY)
file(INSTALL "${CORVANE_BINARY_DIR}/install/corvane.service" DESTINATION "${unitdir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
