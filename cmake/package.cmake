# The Linux package: what `cpack -G DEB` puts into tarnwickel-vpn_<version>_amd64.deb.
#   /usr/lib/tarnwickel-vpn/tarnwickel-vpn and its core folder (root's, 0755; the core given
#   in TWVPN_PACKAGE_CORE, or empty), /usr/bin/tarnwickel-vpn (a link to the program), the
#   desktop entry, hicolor icons, AppStream metainfo, the copyright file and changelog.
# The package is installed under /usr whatever CMAKE_INSTALL_PREFIX the build has.

set(TWVPN_PACKAGE_CORE "" CACHE FILEPATH "A sing-box executable that the package puts into its core folder; empty leaves the folder empty")
set(package_files ${PROJECT_SOURCE_DIR}/packaging/linux)
set(package_build ${CMAKE_BINARY_DIR}/package)
set(program_folder lib/tarnwickel-vpn)
set(root_0755 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tarnwickel-vpn RUNTIME DESTINATION ${program_folder} PERMISSIONS ${root_0755})
install(DIRECTORY DESTINATION ${program_folder}/core DIRECTORY_PERMISSIONS ${root_0755})
if(TWVPN_PACKAGE_CORE)
  if(NOT EXISTS ${TWVPN_PACKAGE_CORE})
    message(FATAL_ERROR "TWVPN_PACKAGE_CORE names no file: ${TWVPN_PACKAGE_CORE}")
  endif()
  install(PROGRAMS ${TWVPN_PACKAGE_CORE} DESTINATION ${program_folder}/core RENAME sing-box PERMISSIONS ${root_0755})
endif()

# The link in /usr/bin is relative, so the package may be unpacked under another root.
file(MAKE_DIRECTORY ${package_build}/bin)
file(CREATE_LINK ../${program_folder}/tarnwickel-vpn ${package_build}/bin/tarnwickel-vpn SYMBOLIC)
install(FILES ${package_build}/bin/tarnwickel-vpn DESTINATION bin)

install(FILES ${package_files}/com.tarnwickel.vpn.desktop DESTINATION share/applications)
configure_file(${package_files}/com.tarnwickel.vpn.metainfo.xml ${package_build}/com.tarnwickel.vpn.metainfo.xml @ONLY)
install(FILES ${package_build}/com.tarnwickel.vpn.metainfo.xml DESTINATION share/metainfo)
foreach(size_file 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
  string(REPLACE ":" ";" size_file ${size_file})
  list(GET size_file 0 size)
  list(GET size_file 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
          RENAME com.tarnwickel.vpn.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME com.tarnwickel.vpn.svg)

# Debian's documentation: the copyright file, and the changelog compressed as policy asks
# (gzip -9n: no name or time stamp, so the same input gives the same bytes).
install(FILES ${package_files}/copyright DESTINATION share/doc/tarnwickel-vpn)
configure_file(${package_files}/changelog ${package_build}/changelog @ONLY)
find_program(TWVPN_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${package_build}/changelog.gz
  COMMAND ${TWVPN_GZIP} -9n -c ${package_build}/changelog > ${package_build}/changelog.gz
  DEPENDS ${package_build}/changelog)
add_custom_target(package_changelog ALL DEPENDS ${package_build}/changelog.gz)
install(FILES ${package_build}/changelog.gz DESTINATION share/doc/tarnwickel-vpn)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwickel-vpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TARNWICKEL <support@tarnwickel.mn>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tarnwickel.mn)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the TARNWICKEL VPN service")
# CPack puts the summary first and indents the rest, an empty line standing for a paragraph break.
set(CPACK_PACKAGE_DESCRIPTION "A small window in Mongolian or English and a tray icon that sign in to the
TARNWICKEL VPN service and connect, either the whole computer through a
virtual network interface or the browser through the system proxy.

The proxy core (sing-box 1.12 or later) goes into /usr/lib/tarnwickel-vpn/core.")
# The libraries the program links come from dpkg-shlibdeps; postinst's addgroup from adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_files}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${root_0755})
include(CPack)
