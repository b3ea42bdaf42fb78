# Install rules, and what the scripts and the Debian packaging (debian/) read from the build.
# The man pages and completions are installed with their programs (cmake/docs.cmake).
#
#   cmake --install build --prefix P                            jorv_biz and jorv_proc_dev
#   cmake --install build --prefix P --component jorv_biz       jorv_biz, its man page, completion
#   cmake --install build --prefix P --component demo_stand_in  the demo's jorv_biz_admin
#
# The Debian packages come from debian/rules (dpkg-buildpackage -us -uc -b), which installs
# through these rules.
include(GNUInstallDirs)
# Directories the install creates do not depend on the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS jorv_biz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT jorv_biz)
install(TARGETS jorv_proc_dev RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT jorv_proc_dev)
# The stand-in for the separately shipped administration program: only on request (the demo,
# its own package), never part of a full install, where it could replace the real one.
install(TARGETS jorv_biz_admin_stand_in RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT demo_stand_in EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/man/jorv_biz_admin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT demo_stand_in EXCLUDE_FROM_ALL)

# Debian needs the version in debian/changelog as well: it must be project()'s.
set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^jorv-biz \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()

# The version and the description for the scripts (demo, package tests), to be sourced.
string(REPLACE "'" "'\\''" quoted_description "${JORV_DESCRIPTION}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/project.sh CONTENT
     "JORV_VERSION='${PROJECT_VERSION}'\nJORV_DESCRIPTION='${quoted_description}'\n")
# jorv-biz's summary line, for dh_gencontrol (debian/rules); ?= as only one package uses it.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/substvars CONTENT
     "jorv:Summary?=${JORV_DESCRIPTION}\n")

if(JORV_BUILD_TESTS)
  # Builds the packages through dpkg-buildpackage in a copy of the tree: slow.
  add_test(NAME package.deb
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package_test.sh
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  # 77: the Debian tools are missing; reported as skipped, not passed.
  set_tests_properties(package.deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                       LABELS slow FIXTURES_SETUP debian_packages)
  # Builds the packages a second time, at another path, and compares them with package.deb's.
  add_test(NAME package.reproducible
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/reproducible_test.sh
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(package.reproducible PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                       LABELS slow FIXTURES_REQUIRED debian_packages)
endif()
