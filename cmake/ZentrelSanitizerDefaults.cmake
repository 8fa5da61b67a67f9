# AddressSanitizer builds: every executable of the project links one object
# with the leak suppressions (tests/sanitizer/lsan.supp, built in), the
# unwinder option they need and the load-time exemption. A program a test
# starts (zentrel-cli, zentrel-server, the broadcast extension and host)
# then fails on a leak of ours exactly as a test executable does, and never
# on GLib's or libpulse's, with or without LSAN_OPTIONS in its environment.
# Included once every target is defined: it walks them all.

if(NOT ZENTREL_SANITIZE MATCHES "address")
  return()
endif()

set(_zt_lsan_supp ${CMAKE_SOURCE_DIR}/tests/sanitizer/lsan.supp)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zt_lsan_supp})
file(READ ${_zt_lsan_supp} ZENTREL_LSAN_SUPPRESSIONS)
configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp.in
               ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp @ONLY)
add_library(zentrel_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp)

function(zentrel_link_sanitizer_defaults directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE zentrel_sanitizer_defaults)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    zentrel_link_sanitizer_defaults(${subdirectory})
  endforeach()
endfunction()
zentrel_link_sanitizer_defaults(${CMAKE_SOURCE_DIR})
