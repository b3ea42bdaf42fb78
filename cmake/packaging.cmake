# Install rules and the Debian packages jorv-biz and jorv-proc-dev (man pages: cmake/docs.cmake).
#
#   cmake --install build --prefix P --strip                  jorv_biz and jorv_proc_dev
#   cmake --install build --prefix P --component jorv_biz     the product alone
#   cmake --install build --prefix P --component demo_stand_in  the demo's jorv_biz_admin
#   cpack --config build/CPackConfig.cmake -B build/packages  jorv-biz_0.5.0_<arch>.deb,
#                                                             jorv-proc-dev_0.5.0_<arch>.deb
include(GNUInstallDirs)
# Directories the install creates do not depend on the umask of whoever packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS jorv_biz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT jorv_biz)
install(TARGETS jorv_proc_dev RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT jorv_proc_dev)
# The stand-in for the separately shipped administration program: only on request (the demo,
# the package jorv-proc-dev), never part of a full install, where it could replace the real one.
install(TARGETS jorv_biz_admin_stand_in RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT demo_stand_in EXCLUDE_FROM_ALL)

# Each package's /usr/share/doc/<package>/: the copyright file and the Debian changelog,
# compressed here so that every install finds it without a build step. jorv_proc_dev and
# demo_stand_in make up jorv-proc-dev, whose files go with jorv_proc_dev.
set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debian_dir}/changelog)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n INPUT_FILE ${debian_dir}/changelog OUTPUT_FILE ${changelog}
                RESULT_VARIABLE gzip_status)
file(STRINGS ${debian_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip failed on packaging/debian/changelog: ${gzip_status}")
elseif(NOT changelog_head MATCHES "^jorv-biz \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
set(package_components jorv_biz jorv_proc_dev)
set(package_names jorv-biz jorv-proc-dev)
foreach(component package IN ZIP_LISTS package_components package_names)
  install(FILES ${debian_dir}/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  # For the package only: the lintian tags it answers, each with its reason.
  install(FILES ${debian_dir}/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
# Values reach CPack as they are written here (the descriptions hold quotes).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME jorv-biz)  # Debian package names allow no underscore
set(CPACK_PACKAGE_VENDOR "Jorv Biz developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# One package per group, and a component outside any group is a package of its own.
set(CPACK_COMPONENTS_ALL jorv_biz jorv_proc_dev demo_stand_in)
set(CPACK_COMPONENT_JORV_PROC_DEV_GROUP jorv_proc_dev)
set(CPACK_COMPONENT_DEMO_STAND_IN_GROUP jorv_proc_dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Jorv Biz developers <dev@jorv-biz.invalid>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries each binary links (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The first line of a description file is the summary. CPACK_PACKAGE_DESCRIPTION_SUMMARY
# stays unset: CPack would put it above every package's own description.
file(READ ${debian_dir}/jorv-biz.description CPACK_DEBIAN_JORV_BIZ_DESCRIPTION)
file(READ ${debian_dir}/jorv-proc-dev.description CPACK_DEBIAN_JORV_PROC_DEV_DESCRIPTION)
set(CPACK_DEBIAN_JORV_BIZ_PACKAGE_NAME jorv-biz)
set(CPACK_DEBIAN_JORV_BIZ_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_JORV_PROC_DEV_PACKAGE_NAME jorv-proc-dev)
set(CPACK_DEBIAN_JORV_PROC_DEV_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_JORV_PROC_DEV_PACKAGE_SOURCE jorv-biz)
# Archive time stamps: cpack reads SOURCE_DATE_EPOCH from its environment.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack_project_config.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${JORV_SOURCE_DATE_EPOCH})\nendif()\n")
include(CPack)

if(JORV_BUILD_TESTS)
  add_test(NAME package.deb
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package_test.sh ${CMAKE_BINARY_DIR})
  # 77: the Debian tools are missing; reported as skipped, not passed.
  set_tests_properties(package.deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  # Builds the packaged programs a second time: slow.
  add_test(NAME package.reproducible
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/reproducible_test.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(package.reproducible PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800
                       LABELS slow)
endif()
