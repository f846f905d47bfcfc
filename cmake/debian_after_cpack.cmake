# A post-build script of CPack (CPACK_POST_BUILD_SCRIPTS) that mends what CPack 3.25 makes
# otherwise than Debian wants it, each package unpacked, mended and built again with the same
# files, owned by root:
#  - the library package activates libc's ldconfig trigger (its triggers file) instead of calling
#    ldconfig from a postinst and a postrm, which CPack writes for every package with libraries
#    in /usr/lib: those two scripts are dropped;
#  - a -dbgsym package gets its md5sums with paths inside the package (CPack writes the paths of
#    its staging directory) and, as dh_strip makes them, /usr/share/doc/<package>-dbgsym as a link
#    to the documentation (copyright, changelog) of the package it belongs to.
# In: CPACK_PACKAGE_FILES (the packages made), CPACK_QUON_LIBRARY_PACKAGE (the library package's
# name).

# The md5sums file of an unpacked package: every regular file outside DEBIAN.
function(write_md5sums tree)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(SORT _files)
  set(_sums "")
  foreach(_file ${_files})
    if(_file MATCHES "^DEBIAN/" OR IS_SYMLINK "${tree}/${_file}")
      continue()
    endif()
    file(MD5 "${tree}/${_file}" _sum)
    string(APPEND _sums "${_sum}  ${_file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${_sums}")
endfunction()

foreach(_package ${CPACK_PACKAGE_FILES})
  get_filename_component(_name "${_package}" NAME)
  string(REGEX MATCH "^([^_]+)_" _matched "${_name}")
  set(_package_name "${CMAKE_MATCH_1}")
  set(_library_package FALSE)
  set(_dbgsym_package FALSE)
  if(_name MATCHES "^${CPACK_QUON_LIBRARY_PACKAGE}_.*\\.deb$")
    set(_library_package TRUE)
  elseif(_name MATCHES "^(.+)-dbgsym_.*\\.ddeb$")
    set(_dbgsym_package TRUE)
    set(_owner "${CMAKE_MATCH_1}")
  else()
    continue()
  endif()
  set(_tree "${_package}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${_package}" "${_tree}" RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "cannot unpack ${_package}")
  endif()
  if(_library_package)
    file(REMOVE "${_tree}/DEBIAN/postinst" "${_tree}/DEBIAN/postrm")
    if(NOT EXISTS "${_tree}/DEBIAN/triggers")
      message(FATAL_ERROR "${_package} has no triggers file")
    endif()
  endif()
  if(_dbgsym_package)
    file(MAKE_DIRECTORY "${_tree}/usr/share/doc")
    file(CREATE_LINK "${_owner}" "${_tree}/usr/share/doc/${_package_name}" SYMBOLIC)
    write_md5sums("${_tree}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${_tree}" "${_package}"
                  OUTPUT_QUIET RESULT_VARIABLE _failed)
  file(REMOVE_RECURSE "${_tree}")
  if(_failed)
    message(FATAL_ERROR "cannot build ${_package} again")
  endif()
endforeach()
