# AddressSanitizer builds: every executable of the project links one object
# with the leak suppressions (built in), the unwinder option they need and,
# outside the fuzzers, the load-time exemption. A program a test starts
# (zentrel-cli, zentrel-server, the broadcast extension and host) then fails
# on a leak of ours exactly as a test executable does, and never on GLib's
# or libpulse's, with or without LSAN_OPTIONS in its environment.
#
# Tests and programs take tests/sanitizer/lsan.supp. The fuzzers take
# fuzz/lsan.supp, GLib's quark block alone, and no exemption: what they
# reach is what they were written to find leaks in; and most of them the
# fast unwinder.
# Included once every target is defined: it walks them all.

if(NOT ZENTREL_SANITIZE MATCHES "address")
  return()
endif()

# `slowUnwind`: leak stacks that pass through libraries without frame
# pointers reach the frames named beyond them, at a cost on every
# allocation (a quarter of the speed of a fuzzer that allocates much).
function(zentrel_sanitizer_defaults_object name suppressions exemptLoadTime slowUnwind)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${suppressions})
  file(READ ${suppressions} ZENTREL_LSAN_SUPPRESSIONS)
  if(exemptLoadTime)
    set(ZENTREL_LSAN_EXEMPT_LOAD_TIME 1)
  else()
    set(ZENTREL_LSAN_EXEMPT_LOAD_TIME 0)
  endif()
  if(slowUnwind)
    set(ZENTREL_ASAN_SLOW_UNWIND 1)
  else()
    set(ZENTREL_ASAN_SLOW_UNWIND 0)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp.in ${CMAKE_BINARY_DIR}/generated/${name}.cpp @ONLY)
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
endfunction()

zentrel_sanitizer_defaults_object(zentrel_sanitizer_defaults ${CMAKE_SOURCE_DIR}/tests/sanitizer/lsan.supp ON ON)
# Only a fuzzer that runs GStreamer's elements outgrows GLib's first quark
# block, and needs the slow unwinder for its suppression to apply
# (zentrel_add_fuzzer(... GSTREAMER_ELEMENTS)).
get_property(_zt_top_directories DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
if("${CMAKE_SOURCE_DIR}/fuzz" IN_LIST _zt_top_directories)
  zentrel_sanitizer_defaults_object(zentrel_fuzz_sanitizer_defaults ${CMAKE_SOURCE_DIR}/fuzz/lsan.supp OFF OFF)
  zentrel_sanitizer_defaults_object(zentrel_fuzz_gst_sanitizer_defaults ${CMAKE_SOURCE_DIR}/fuzz/lsan.supp OFF ON)
endif()

function(zentrel_link_sanitizer_defaults directory defaults)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(gstreamerElements ${target} ZENTREL_FUZZ_GSTREAMER_ELEMENTS)
      if(gstreamerElements AND defaults STREQUAL "zentrel_fuzz_sanitizer_defaults")
        target_link_libraries(${target} PRIVATE zentrel_fuzz_gst_sanitizer_defaults)
      else()
        target_link_libraries(${target} PRIVATE ${defaults})
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    if(subdirectory STREQUAL "${CMAKE_SOURCE_DIR}/fuzz")
      continue()
    endif()
    zentrel_link_sanitizer_defaults(${subdirectory} ${defaults})
  endforeach()
endfunction()
zentrel_link_sanitizer_defaults(${CMAKE_SOURCE_DIR} zentrel_sanitizer_defaults)
if(TARGET zentrel_fuzz_sanitizer_defaults)
  zentrel_link_sanitizer_defaults(${CMAKE_SOURCE_DIR}/fuzz zentrel_fuzz_sanitizer_defaults)
endif()
