# The man pages and bash completions of jorv_biz and jorv_proc_dev, each installed with its
# program's component.
#
#   share/man/man1/<program>.1.gz                         from --help, --version and man/<program>.h2m
#   share/bash-completion/completions/<program>           from completion/<program>
include(GNUInstallDirs)

# The pages are dated JORV_SOURCE_DATE_EPOCH (cmake/reproducible.cmake), so one commit always
# gives the same pages.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)

# <program>(1), target <program>_man, built by default. The first paragraph of the help is the
# about line that NAME already gives; it is dropped from DESCRIPTION.
function(jorv_man_page program summary)
  set(include ${PROJECT_SOURCE_DIR}/man/${program}.h2m)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1)
  set(date_env)
  if(NOT JORV_SOURCE_DATE_EPOCH STREQUAL "")
    set(date_env SOURCE_DATE_EPOCH=${JORV_SOURCE_DATE_EPOCH})
  endif()
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${date_env}
            ${HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr "--name=${summary}"
            --include=${include} --output=${page} $<TARGET_FILE:${program}>
    # troff's own name for the em dash, whatever the reader's locale.
    COMMAND sed -i -e "s/\\xe2\\x80\\x94/\\\\(em/g" -e "/^${program} \\\\(em /{N;d}" ${page}
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${program} ${include}
    COMMENT "Generating ${program}(1)"
    VERBATIM)
  add_custom_target(${program}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${program})
endfunction()

if(HELP2MAN AND GZIP)
  # NAME already gives the program, so the page takes the description without the product.
  string(REGEX REPLACE "^.* — " "" jorv_biz_summary "${JORV_DESCRIPTION}")
  jorv_man_page(jorv_biz "${jorv_biz_summary}")
  jorv_man_page(jorv_proc_dev "development process supervisor for jorv_biz")
else()
  message(WARNING "help2man or gzip not found: no man pages (bash scripts/setup.sh demo installs them)")
endif()

# Where bash-completion loads completions from on demand, relative to the install prefix.
set(completions_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(bash_completion_dir bash-completion completionsdir)
  pkg_get_variable(bash_completion_prefix bash-completion prefix)
  if(bash_completion_prefix AND bash_completion_dir MATCHES "^${bash_completion_prefix}/(.+)$")
    set(completions_dir ${CMAKE_MATCH_1})
  endif()
endif()
foreach(program jorv_biz jorv_proc_dev)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/${program} DESTINATION ${completions_dir}
          COMPONENT ${program})
endforeach()

if(JORV_BUILD_TESTS)
  add_test(NAME completion.bash
           COMMAND bash ${PROJECT_SOURCE_DIR}/completion/completion_test.sh
                   ${PROJECT_SOURCE_DIR}/completion $<TARGET_FILE:jorv_proc_dev>
                   $<TARGET_FILE:jorv_biz> $<TARGET_FILE:jorv_biz_admin_stand_in>)
  set_tests_properties(completion.bash PROPERTIES TIMEOUT 120)
  add_test(NAME man.pages
           COMMAND bash ${PROJECT_SOURCE_DIR}/man/man_test.sh ${CMAKE_BINARY_DIR})
  # 77: man, groff or help2man is missing; reported as skipped, not passed.
  set_tests_properties(man.pages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
