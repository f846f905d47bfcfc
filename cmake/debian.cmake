# cpack -G DEB (in a build directory): three Debian packages of the install components, each
# with its programs and libraries stripped; a build with debug information (Debug,
# RelWithDebInfo) also makes a -dbgsym package (.ddeb) of their debug symbols for each.
#   libquon0     Runtime      the shared libraries
#   libquon-dev  Development  headers, the CMake package, quon.pc, the unversioned library names
#   quon         Programs     the quon and quon-admin programs, their systemd units, quon.conf
# dpkg-shlibdeps finds the Debian packages of the libraries they link (libgrpc++, libzstd, ...).
# Each package's /usr/share/doc/<package> holds its copyright and changelog.gz (install.cmake).
# lintian finds nothing in them at its default profile (packaging/lintian_test.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bitmap manager server of a printing controller")
set(CPACK_PACKAGE_CONTACT "${QUON_PACKAGE_CONTACT}")
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# Packaged for /usr, staged with DESTDIR so that the install step sees /usr as its prefix (which
# quon.pc names).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Programs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs link the package's own libraries: dpkg-shlibdeps finds them in the build tree
# (and the programs depend on libquon0 by name, below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(_library ${QUON_SHARED_LIBRARIES})
  get_target_property(_library_dir ${_library} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_library_dir})
endforeach()
list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(_quon_runtime_package libquon${QUON_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_quon_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "bitmap manager server of a printing controller (shared libraries)\n libquon and the libraries of its services: storage, file format, shared\n memory, recovery, traces and the link to the administration server.")
# A shlibs file, so that packages built against libquon0 depend on it. The library package
# activates the ldconfig trigger; CPack's postinst and postrm that call ldconfig are taken out of
# it after the build (debian_after_cpack.cmake).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libquon/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_QUON_LIBRARY_PACKAGE ${_quon_runtime_package})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_after_cpack.cmake)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquon-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_quon_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "bitmap manager server of a printing controller (development files)\n Headers under /usr/include/quon, the CMake package (find_package(quon)) and\n quon.pc for pkg-config.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME quon)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS
    "${_quon_runtime_package} (= ${PROJECT_VERSION}), adduser")
# The system user of the services, their stop before a removal, and /etc/quon/quon.conf kept
# across upgrades.
set(_quon_programs_control ${PROJECT_SOURCE_DIR}/packaging/debian/quon)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA
    ${_quon_programs_control}/postinst ${_quon_programs_control}/prerm
    ${_quon_programs_control}/postrm ${_quon_programs_control}/conffiles)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "bitmap manager server of a printing controller (programs)\n The quon command (serve a unit, list, verify, export and import bitmaps),\n quon-admin, the networked administration server of several units, and their\n systemd units (quon@.service, quon-admin.service).")

include(CPack)
