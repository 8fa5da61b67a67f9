# Debian packages, one per install component: `cpack -G DEB` in a build
# directory configured with CMAKE_INSTALL_PREFIX=/usr (scripts/package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zentrel")
set(CPACK_PACKAGE_CONTACT "Zentrel developers <dev@zentrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Real-time media client library")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzentrel)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzentrel-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zentrel-tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Real-time media client library\n Joins rooms on a selective-forwarding media server: signaling, WebRTC\n peer connections, audio and video tracks, data packets and RPC.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Real-time media client library (development files)\n Headers, the static library, the CMake package and zentrel.pc.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Real-time media client library (tools)\n zentrel-cli, a command-line client, and zentrel-server, a local\n development server.")

# Shared-library dependencies come from dpkg-shlibdeps. The programs'
# libzentrel.so is found in the build tree and depended on by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/library)
# Only libzentrel holds a shared library: its shlibs file lets other
# packages depend on it through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_zt_deb_self "libzentrel (= ${CPACK_PACKAGE_VERSION})")
# GStreamer loads the WebRTC elements, codecs and ICE as plugins, which
# dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# The headers need nothing but the standard library; the static link and
# zentrelConfig.cmake need these.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${_zt_deb_self}, pkg-config, libssl-dev, libprotobuf-dev, libgstreamer1.0-dev, libgstreamer-plugins-base1.0-dev, libgstreamer-plugins-bad1.0-dev, libnice-dev, libplist-dev, libturbojpeg0-dev")
if("PkgConfig::ZENTREL_X11" IN_LIST ZENTREL_STATIC_LINK_DEPENDENCIES)
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libx11-dev, libxext-dev")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_zt_deb_self}")

include(CPack)
