# The Debian package vyr-dashboard, included by the top-level CMakeLists.txt before
# include(CPack): the daemon, dashctl, the fake agent, the systemd unit, the sample settings
# and the configuration directories. Relative destinations fall under /usr.
#
# dev/package builds the two programs in build/ and packs them with cpack: installing (and so
# packing) builds nothing else, so that a package needs no tests or benchmarks built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)

find_package(PkgConfig REQUIRED)
pkg_get_variable(VYR_UNIT_DIR systemd systemdsystemunitdir)
if(NOT VYR_UNIT_DIR)
  set(VYR_UNIT_DIR /lib/systemd/system)
endif()

install(TARGETS vyr-dashboard RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS dashctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A test and demo tool, off the PATH: run by its path (python3 is recommended).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/fake-agent/fake-agent
        DESTINATION lib/vyr-dashboard/fake-agent)
install(FILES ${PROJECT_SOURCE_DIR}/tools/fake-agent/fakeagent_client.py
        DESTINATION lib/vyr-dashboard/fake-agent)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/vyr-dashboard.service DESTINATION ${VYR_UNIT_DIR})
# Root's alone: it holds passwords, and systemd reads it as root.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vyr-dashboard.default
        DESTINATION /etc/default RENAME vyr-dashboard PERMISSIONS OWNER_READ OWNER_WRITE)
# The configuration directories, empty: the suite's installer or the operator puts the
# files in (listed in /etc/default/vyr-dashboard). postinst gives certs/ and .creds/ to the
# daemon's group.
install(DIRECTORY DESTINATION /etc/opt/veltra/vyr/certs/rootCAs)
install(DIRECTORY DESTINATION /etc/opt/veltra/vyr/.creds)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyr-dashboard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Agent dashboard developers <vyr-dashboard@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "storage suite agent dashboard daemon")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The agent dashboard of the storage suite: an HTTP JSON API that keeps the\n"
       "agents' inventory and health in MySQL/MariaDB or MS SQL and their configuration\n"
       "in ZooKeeper over mutual TLS. With dashctl, the operator's tool for keys, tokens\n"
       "and the configuration tree, and the fake agent used for tests and demonstrations.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages come from dpkg-shlibdeps; adduser runs in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# python3 runs the fake agent; tdsodbc is the ODBC driver of an MS SQL database.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, tdsodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
