# The Debian packages (cpack -G DEB in a build tree; scripts/package does it), one per
# component:
# - relay: lumacord-server in /usr/bin and its service unit, which the operator enables once
#   /etc/lumacord/config.json exists;
# - app: the desktop app lumacord, its core lumacord-core, the menu entry and the icon.
include(GNUInstallDirs)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL relay)
set(CPACK_PACKAGE_NAME lumacord)
set(CPACK_PACKAGE_VENDOR "Lumacord")
set(CPACK_PACKAGE_CONTACT "Lumacord <relay@lumacord.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME lumacord-server)
set(CPACK_DEBIAN_RELAY_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RELAY_DESCRIPTION
    "Lumacord relay server\nThe relay that Lumacord clients bond their links to: a TLS listener\nthat carries their streams to the internet, run as a sandboxed systemd service.")
set(CPACK_DEBIAN_RELAY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The app exists only where the page's files are (src/frontend/CMakeLists.txt).
if(TARGET lumacord)
  list(APPEND CPACK_COMPONENTS_ALL app)
  install(TARGETS lumacord lumacord-core RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
  # Stripped as Debian's own packages are (the build tree keeps its line tables); the relay's
  # package ships its binary as built.
  install(CODE "
    foreach(p lumacord lumacord-core)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${p}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()" COMPONENT app)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lumacord.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lumacord.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT app)
  # Debian's changelog of a native package, compressed as Debian's tools do (no name, no time).
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
    @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog -c > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
  set(package_docs ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  # The manual pages, compressed the same way.
  foreach(page lumacord.1 lumacord-core.1)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${page} ${PROJECT_BINARY_DIR}/packaging/${page}
      @ONLY)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${page}.gz
      COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/${page} -c > ${PROJECT_BINARY_DIR}/packaging/${page}.gz
      DEPENDS ${PROJECT_BINARY_DIR}/packaging/${page})
    list(APPEND package_docs ${PROJECT_BINARY_DIR}/packaging/${page}.gz)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${page}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT app)
  endforeach()
  add_custom_target(lumacord_package_docs ALL DEPENDS ${package_docs})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumacord COMPONENT app)
  set(CPACK_DEBIAN_APP_PACKAGE_NAME lumacord)
  set(CPACK_DEBIAN_APP_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
  set(CPACK_COMPONENT_APP_DESCRIPTION
      "Use all internet links of this computer at once\nLumacord bonds every internet link of this computer (Wi-Fi, Ethernet, a\ntethered phone) over TLS tunnels to the user's own relay, so that one\ndownload runs over all of them. The app runs in the browser; its core\nswitches the desktop's proxy setting while the boost is on.")
  set(CPACK_DEBIAN_APP_PACKAGE_SHLIBDEPS ON)
  # xdg-open opens the page: without it a start from the menu shows nothing. The rest are
  # the tools the core drives where they exist: secret-tool keeps the Hetzner token,
  # nmcli repairs a phone's link, dconf (else gsettings with GNOME's schemas) switches
  # GNOME's proxy setting.
  set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "xdg-utils")
  set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS
      "libsecret-tools, network-manager, dconf-cli, libglib2.0-bin, gsettings-desktop-schemas")
  set(CPACK_DEBIAN_APP_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
