# What `cmake --install` puts in place besides the programs (their own install rules name them), and the
# Debian package of it all (`cpack -G DEB` in the build folder). Every resource of the programs (images,
# string tables, forms, the alarm sound) is compiled into them, so nothing of that is installed.
set(qv_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(qv_generated ${CMAKE_BINARY_DIR}/packaging)

# Quorvane's desktop entry and its autostart entry; Strayhold's user unit.
configure_file(${qv_packaging}/quorvane.desktop.in ${qv_generated}/quorvane.desktop @ONLY)
configure_file(${qv_packaging}/quorvane-autostart.desktop.in ${qv_generated}/autostart/quorvane.desktop @ONLY)
configure_file(${qv_packaging}/strayhold.service.in ${qv_generated}/strayhold.service @ONLY)
install(FILES ${qv_generated}/quorvane.desktop DESTINATION ${QV_DESKTOP_ENTRY_DIR})
install(FILES ${qv_generated}/autostart/quorvane.desktop DESTINATION ${QV_AUTOSTART_DIR})
install(FILES ${qv_generated}/strayhold.service DESTINATION ${QV_SYSTEMD_USER_UNIT_DIR})

# The application icon: the tray icon's shape in the interface's blue (the tray draws it in the panel's
# own colour; menus and launchers show it as it is).
set(qv_icon_source ${PROJECT_SOURCE_DIR}/quorvane/Resources/Images/icon.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_icon_source})
file(READ ${qv_icon_source} qv_icon)
string(REPLACE "#000" "#007AFF" qv_icon "${qv_icon}")
file(GENERATE OUTPUT ${qv_generated}/icons/quorvane.svg CONTENT "${qv_icon}")
install(FILES ${qv_generated}/icons/quorvane.svg DESTINATION ${QV_ICONS_DIR}/scalable/apps)

# The Debian package. dpkg-shlibdeps names the packages of the libraries the programs link; the plugins
# and services that they load at run time are added by hand.
if(QV_AUTOSTART_DIR MATCHES "^/etc/")
  file(WRITE ${qv_generated}/debian/conffiles "${QV_AUTOSTART_DIR}/quorvane.desktop\n")
else()
  file(WRITE ${qv_generated}/debian/conffiles "")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane <support@quorvane.test>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "School self-service tray program and lost-device screen")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvane lets students and teachers install and remove what their school offers on this computer:\n"
  "applications, configuration profiles, documents, books and wallpapers. Strayhold covers the screens\n"
  "with the school's notice when the computer is reported lost.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES TRUE)
# The alarm's mp3 decoder (GStreamer) and the location plugins of Qt Positioning.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-good, libqt6positioning6-plugins")
# A Secret Service for the account tokens, a sound server for the alarm, the location service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, pulseaudio | pipewire-pulse, geoclue-2.0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${qv_packaging}/debian/postinst ${qv_packaging}/debian/prerm ${qv_generated}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
