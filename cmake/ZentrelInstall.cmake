# What `cmake --install` puts in place (components in brackets):
#   [runtime] libzentrel.so.MAJOR.MINOR
#   [dev]     the public headers, libzentrel.so, libzentrel.a, the CMake
#             package (zentrel::zentrel, zentrel::zentrel_static), zentrel.pc
#   [tools]   zentrel-cli and zentrel-server
# and how CPack makes the Debian packages libzentrel, libzentrel-dev and
# zentrel-tools of them.
if(NOT ZENTREL_BUILD_SHARED)
  message(STATUS "ZENTREL_BUILD_SHARED is off: no install rules for the library")
  return()
endif()

include(CMakePackageConfigHelpers)

set(_zt_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zentrel)
set(_zt_source_include ${PROJECT_SOURCE_DIR}/library/include)

# The public headers need C++20; consumers built with CMake get it from the
# targets.
target_compile_features(zentrel PUBLIC cxx_std_20)
target_compile_features(zentrel_static PUBLIC cxx_std_20)
set_target_properties(zentrel_static PROPERTIES EXPORT_NAME zentrel_static)

install(TARGETS zentrel EXPORT zentrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zentrel_static EXPORT zentrelStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${_zt_source_include}/zentrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(EXPORT zentrelTargets NAMESPACE zentrel:: DESTINATION ${_zt_cmake_dir} COMPONENT dev)
install(EXPORT zentrelStaticTargets NAMESPACE zentrel:: DESTINATION ${_zt_cmake_dir} COMPONENT dev)

# What the static archive links, for zentrelConfig.cmake (how to find each
# imported target again) and for zentrel.pc (pkg-config module names).
# A library a subsystem starts to link must be added here: configuring
# stops until it is.
set(_zt_pc_modules_PkgConfig::ZT_GST
    gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-webrtc-nice-1.0 nice
    gstreamer-app-1.0 gstreamer-rtp-1.0 gstreamer-video-1.0 gstreamer-audio-1.0)
set(_zt_pc_modules_PkgConfig::PLIST libplist-2.0)
set(_zt_pc_modules_PkgConfig::TURBOJPEG libturbojpeg)
set(_zt_pc_modules_PkgConfig::ZENTREL_X11 x11 xext)
set(_zt_pc_modules_OpenSSL::SSL libssl)
set(_zt_pc_modules_OpenSSL::Crypto libcrypto)
set(_zt_pc_modules_protobuf::libprotobuf protobuf)

set(_zt_requires_private "")
set(_zt_find_static "")
set(_zt_have_openssl FALSE)
foreach(_zt_dep IN LISTS ZENTREL_STATIC_LINK_DEPENDENCIES)
  if(NOT DEFINED _zt_pc_modules_${_zt_dep})
    message(FATAL_ERROR "The library links ${_zt_dep}: say in cmake/ZentrelInstall.cmake "
                        "which pkg-config modules provide it")
  endif()
  list(APPEND _zt_requires_private ${_zt_pc_modules_${_zt_dep}})
  if(_zt_dep MATCHES "^PkgConfig::(.+)$")
    set(_zt_prefix ${CMAKE_MATCH_1})
    list(JOIN _zt_pc_modules_${_zt_dep} " " _zt_modules)
    string(APPEND _zt_find_static
      "  pkg_check_modules(${_zt_prefix} QUIET IMPORTED_TARGET ${_zt_modules})\n"
      "  if(NOT ${_zt_prefix}_FOUND)\n"
      "    list(APPEND _zentrel_static_missing ${_zt_modules})\n"
      "  endif()\n")
  elseif(_zt_dep MATCHES "^OpenSSL::" AND NOT _zt_have_openssl)
    set(_zt_have_openssl TRUE)
    string(APPEND _zt_find_static
      "  find_package(OpenSSL 3 QUIET)\n"
      "  if(NOT OpenSSL_FOUND)\n"
      "    list(APPEND _zentrel_static_missing OpenSSL)\n"
      "  endif()\n")
  elseif(_zt_dep STREQUAL "protobuf::libprotobuf")
    string(APPEND _zt_find_static
      "  find_package(Protobuf QUIET)\n"
      "  if(NOT Protobuf_FOUND)\n"
      "    list(APPEND _zentrel_static_missing Protobuf)\n"
      "  endif()\n")
  endif()
endforeach()
list(REMOVE_DUPLICATES _zt_requires_private)
list(JOIN _zt_requires_private ", " ZENTREL_PC_REQUIRES_PRIVATE)
set(ZENTREL_FIND_STATIC_DEPENDENCIES "${_zt_find_static}")

configure_package_config_file(cmake/zentrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zentrelConfig.cmake
  INSTALL_DESTINATION ${_zt_cmake_dir})
# Within a major version the API only grows.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zentrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zentrelConfig.cmake ${PROJECT_BINARY_DIR}/zentrelConfigVersion.cmake
  DESTINATION ${_zt_cmake_dir} COMPONENT dev)

# zentrel.pc finds its prefix from its own place, so the installed tree can
# be moved (a temporary prefix, DESTDIR, a package).
file(RELATIVE_PATH ZENTREL_PC_PREFIX_FROM_PCFILEDIR
  /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ZENTREL_PC_PREFIX_FROM_PCFILEDIR "${ZENTREL_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(cmake/zentrel.pc.in ${PROJECT_BINARY_DIR}/zentrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zentrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The programs. Outside the system's library directories they find
# libzentrel.so relative to themselves.
set(_zt_programs "")
foreach(_zt_program zentrel-cli zentrel-server)
  if(TARGET ${_zt_program})
    list(APPEND _zt_programs ${_zt_program})
  endif()
endforeach()
if(_zt_programs)
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _zt_system_libdir)
  if(_zt_system_libdir EQUAL -1)
    file(RELATIVE_PATH _zt_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${_zt_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${_zt_bin_to_lib}")
  endif()
  install(TARGETS ${_zt_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

include(cmake/ZentrelPackage.cmake)
