# Where `cmake --install` and the package put things. Included before the programs' folders, so that each
# of them can install into these places.
#
#   QV_LIBEXEC_DIR        the programs' private folder, below the prefix (libexec/quorvane): helpers that
#                         the programs start themselves and that users do not run; install into it with
#                         qv_install_private(TARGETS target... | PROGRAMS file...)
#   QV_LIBEXEC_FULL_DIR   the same folder as an absolute path (for unit and D-Bus activation files)
#   QV_LIBEXEC_FROM_BIN   the folder relative to the programs' own folder (../libexec/quorvane), which a
#                         program finds it by (it then also works from a staging folder); targets that
#                         link qv_install_layout get it as the C++ string macro QV_LIBEXEC_FROM_BIN
#   QV_DBUS_SYSTEM_POLICY_DIR, QV_DBUS_SYSTEM_SERVICES_DIR, QV_SYSTEMD_SYSTEM_UNIT_DIR,
#   QV_SYSTEMD_USER_UNIT_DIR, QV_DESKTOP_ENTRY_DIR, QV_ICONS_DIR   below the prefix
#   QV_AUTOSTART_DIR      absolute: the system-wide XDG autostart folder
#
# The packages are made for the prefix /usr, which is also the default here.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(QV_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quorvane)
set(QV_LIBEXEC_FULL_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quorvane)
file(RELATIVE_PATH QV_LIBEXEC_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR} ${QV_LIBEXEC_FULL_DIR})
set(QV_DBUS_SYSTEM_POLICY_DIR ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)
set(QV_DBUS_SYSTEM_SERVICES_DIR ${CMAKE_INSTALL_DATADIR}/dbus-1/system-services)
set(QV_SYSTEMD_SYSTEM_UNIT_DIR lib/systemd/system)
set(QV_SYSTEMD_USER_UNIT_DIR lib/systemd/user)
set(QV_DESKTOP_ENTRY_DIR ${CMAKE_INSTALL_DATADIR}/applications)
set(QV_ICONS_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
# Desktops read autostart entries from /etc/xdg/autostart, also for programs below /usr/local.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(QV_AUTOSTART_DIR /etc/xdg/autostart)
else()
  set(QV_AUTOSTART_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
endif()

add_library(qv_install_layout INTERFACE)
target_compile_definitions(qv_install_layout INTERFACE QV_LIBEXEC_FROM_BIN="${QV_LIBEXEC_FROM_BIN}")

# qv_install_private(TARGETS target... | PROGRAMS file...): installs into the programs' private folder.
function(qv_install_private)
  cmake_parse_arguments(P "" "" "TARGETS;PROGRAMS" ${ARGN})
  if(P_TARGETS)
    install(TARGETS ${P_TARGETS} RUNTIME DESTINATION ${QV_LIBEXEC_DIR})
  endif()
  if(P_PROGRAMS)
    install(PROGRAMS ${P_PROGRAMS} DESTINATION ${QV_LIBEXEC_DIR})
  endif()
endfunction()
