# The Debian package of the relay (cpack -G DEB in a build tree; scripts/package does it):
# lumacord-server in /usr/bin and its service unit, which the operator enables once
# /etc/lumacord/config.json exists.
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
include(CPack)
