# Installation layout and the Debian package (scripts/package runs "cpack -G DEB").
# The package carries no configuration: postinst writes /etc/korvane/server.yaml with fresh
# secrets on the first installation.
include(GNUInstallDirs)

install(TARGETS korvane-server RUNTIME DESTINATION bin)
# The configuration generator is a helper of the maintainer scripts, not a user command.
install(TARGETS korvane-genconfig RUNTIME DESTINATION lib/korvane)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/korvane-server.service
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/korvane-server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/low-port.conf
              ${PROJECT_SOURCE_DIR}/packaging/systemd/file-log.conf
        DESTINATION share/doc/korvane-server/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate/korvane-server
        DESTINATION share/doc/korvane-server/examples RENAME logrotate)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvane maintainers <korvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane multi-factor authentication server")
set(CPACK_PACKAGE_DESCRIPTION
    "On-premises MFA server: TOTP, push, SMS and e-mail codes, RADIUS and RadSec, a verification\nAPI, SAML sign-in and LDAP sync, with an administration console. Stores its data in PostgreSQL.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the linked shared objects (dpkg-shlibdeps); the maintainer
# scripts need adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
