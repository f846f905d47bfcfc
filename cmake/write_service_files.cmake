# Part of the install script: the systemd units and the configuration file of the quon package,
# for the prefix being installed to (CMAKE_INSTALL_PREFIX as the install step sees it). The units
# name the programs by their installed path; the configuration file goes to /etc/quon for the
# prefix /usr (the Debian package), to PREFIX/etc/quon elsewhere.
# In: QUON_SOURCE_DIR, QUON_BINDIR, QUON_DOCDIR (relative to the prefix).
set(QUON_BINDIR "${CMAKE_INSTALL_PREFIX}/${QUON_BINDIR}")
set(QUON_DOCDIR "${CMAKE_INSTALL_PREFIX}/${QUON_DOCDIR}")
set(_unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
foreach(_unit quon@.service quon-admin.service)
  message(STATUS "Installing: ${_unit_dir}/${_unit}")
  configure_file("${QUON_SOURCE_DIR}/packaging/systemd/${_unit}.in" "${_unit_dir}/${_unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit_dir}/${_unit}")
endforeach()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_config_dir "/etc/quon")
else()
  set(_config_dir "${CMAKE_INSTALL_PREFIX}/etc/quon")
endif()
# file(INSTALL) puts DESTDIR in front itself (it prints its own "Installing:" line).
file(INSTALL "${QUON_SOURCE_DIR}/packaging/quon.conf" DESTINATION "${_config_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
