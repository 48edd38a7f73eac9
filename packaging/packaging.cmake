# The installation directory and the Debian package.
#
#   cmake --install build --prefix <dir>   the installation directory: the
#       agent, the upgrader, static/ (the browser console, when it was
#       built, and the desktop entry's icon) and conf/conf.ini from the sample (an existing one is kept)
#   scripts/package                        the .deb, with korvanest.service
#
# The service unit is its own install component, left out of a plain
# install: only the package puts it in the system's unit directory.

set(KORVA_PACKAGE_DIR /opt/korvanest CACHE PATH "Installation directory of the Debian package")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${KORVA_PACKAGE_DIR} CACHE PATH "Installation directory" FORCE)
endif()

set(korva_pkg ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/korvanest.service.in ${korva_pkg}/korvanest.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/conffiles.in ${korva_pkg}/deb/conffiles @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/${script} ${korva_pkg}/deb/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

install(TARGETS korvanest korvuprade RUNTIME DESTINATION . COMPONENT agent)
install(DIRECTORY ${CMAKE_BINARY_DIR}/ui/ DESTINATION static COMPONENT agent OPTIONAL)
# The icon the agent's desktop autostart entry names (<installation>/static/stop.ico).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/static/stop.ico DESTINATION static COMPONENT agent)
# The configuration holds the device's token and the repository's keys:
# readable by its owner only, and never overwritten by a later install.
# (file(INSTALL) adds DESTDIR itself.)
install(CODE "
  set(conf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/conf/conf.ini\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Kept: \${conf}\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/conf/conf.ini.sample\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/conf\" RENAME conf.ini
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()" COMPONENT agent)
install(FILES ${korva_pkg}/korvanest.service DESTINATION /lib/systemd/system
        COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvanest)
set(CPACK_PACKAGE_VENDOR korvanest)
set(CPACK_PACKAGE_CONTACT "korvanest maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "korvanest backup agent, its upgrader and its web console")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KORVA_PACKAGE_DIR})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_COMPONENTS_ALL agent service)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS restic)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${korva_pkg}/deb/conffiles ${korva_pkg}/deb/postinst ${korva_pkg}/deb/prerm ${korva_pkg}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
