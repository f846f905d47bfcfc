# quon_add_component(NAME [STATIC] [SOURCES file...] [DEPS target...] [PRIVATE_DEPS target...])
#
# One library of a component folder. With SOURCES it is a shared library (STATIC: a static one)
# compiled with the project's warnings and linked with the thread library; without SOURCES it is
# a header-only interface library. The folder's include/ directory, when there is one, is its
# public include directory; in the installed package the headers an integrator uses are in
# include/quon/, included as "quon/support/x.h" (cmake/install.cmake). DEPS are public dependencies
# (their headers appear in this library's headers), PRIVATE_DEPS are used by the sources only.
function(quon_add_component name)
  cmake_parse_arguments(ARG "STATIC" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quon_add_component(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_SOURCES)
    if(ARG_STATIC)
      add_library(${name} STATIC ${ARG_SOURCES})
    else()
      add_library(${name} SHARED ${ARG_SOURCES})
    endif()
    set(scope PUBLIC)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS}
                                  PRIVATE ${ARG_PRIVATE_DEPS} quon_warnings Threads::Threads)
  else()
    if(ARG_PRIVATE_DEPS OR ARG_STATIC)
      message(FATAL_ERROR "quon_add_component(${name}): a header-only library has only DEPS")
    endif()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} ${scope}
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
endfunction()
