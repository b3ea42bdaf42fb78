# Install rules, the jorv_biz(1) man page and the Debian package of jorv_biz.
#
#   cmake --install build --prefix P                          jorv_biz and jorv_proc_dev
#   cmake --install build --prefix P --component jorv_biz     the product alone
#   cmake --install build --prefix P --component demo_stand_in  the demo's jorv_biz_admin
#   cpack --config build/CPackConfig.cmake -G DEB             jorv-biz_0.5.0_<arch>.deb
include(GNUInstallDirs)

install(TARGETS jorv_biz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT jorv_biz)
install(TARGETS jorv_proc_dev RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT jorv_proc_dev)
# The stand-in for the separately shipped administration program: only on request, for the
# demo, never part of a full install or of the package.
install(PROGRAMS $<TARGET_FILE:jorv_biz_admin_stand_in> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME jorv_biz_admin COMPONENT demo_stand_in EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jorv-biz)  # Debian package names allow no underscore
set(CPACK_PACKAGE_VENDOR "Jorv Biz developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Jorv Biz — business data management backend")
set(CPACK_PACKAGE_DESCRIPTION
    "Launcher and process of a business-data backend that runs under the process supervisor jorv_proc: --start registers its components and starts them, --stop stops them, and without options it is the backend itself.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL jorv_biz)
set(CPACK_DEBIAN_JORV_BIZ_PACKAGE_NAME jorv-biz)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Jorv Biz developers <dev@jorv-biz.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(JORV_BUILD_TESTS)
  add_test(NAME package.deb
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package_test.sh ${CMAKE_BINARY_DIR})
  # 77: the Debian tools are missing; reported as skipped, not passed.
  set_tests_properties(package.deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
