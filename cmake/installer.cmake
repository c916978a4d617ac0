# The Windows installer (packaging/windows/installer.nsi), made with Debian's makensis from
# the program this build made. twvpn_installer() packs a given loader and core, so the tests
# make theirs from the same script; the target `installer` makes the one that
# scripts/build-windows ships: the program with the SDK's WebView2 loader and, when
# TWVPN_INSTALLER_CORE names one, the core.

find_program(TWVPN_MAKENSIS makensis)
set(TWVPN_INSTALLER_CORE "" CACHE FILEPATH "A sing-box.exe that the installer puts into the core folder; empty leaves the folder empty")

# twvpn_installer(<target> OUTPUT <file> LOADER <dll> [CORE <exe>] [DEPENDS <targets or files>...])
function(twvpn_installer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;LOADER;CORE" "DEPENDS")
  set(script ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  set(defines -DVERSION=${PROJECT_VERSION} -DPROGRAM=$<TARGET_FILE:tarnwickel-vpn> -DLOADER=${arg_LOADER}
              -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico -DOUTFILE=${arg_OUTPUT})
  if(arg_CORE)
    list(APPEND defines -DCORE=${arg_CORE})
  endif()
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${TWVPN_MAKENSIS} -V2 -WX ${defines} ${script}
    DEPENDS ${script} ${PROJECT_SOURCE_DIR}/icons/icon.ico tarnwickel-vpn ${arg_DEPENDS}
    COMMENT "Making the installer ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()

if(NOT TWVPN_MAKENSIS)
  message(STATUS "No makensis (Debian's nsis): the Windows installer is left out")
  return()
endif()
set(core_argument "")
if(TWVPN_INSTALLER_CORE)
  if(NOT EXISTS ${TWVPN_INSTALLER_CORE})
    message(FATAL_ERROR "TWVPN_INSTALLER_CORE names no file: ${TWVPN_INSTALLER_CORE}")
  endif()
  set(core_argument CORE ${TWVPN_INSTALLER_CORE})
endif()
twvpn_installer(installer OUTPUT ${CMAKE_BINARY_DIR}/tarnwickel-vpn-${PROJECT_VERSION}-setup.exe
                LOADER ${TWVPN_WEBVIEW2_LOADER} ${core_argument} DEPENDS ${TWVPN_WEBVIEW2_LOADER})
