# The same commit builds into the same bytes, wherever the tree and the build directory lie.

# No absolute path in objects, debug information or __FILE__. Of two maps that match, GCC
# takes the later one, so the build directory (often inside the tree) comes second.
# Debuggers find the sources from the tree's root (gdb: directory <tree>).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)

# One time for every stamp (the man pages' date): SOURCE_DATE_EPOCH when the caller sets it
# (dpkg-buildpackage sets it to the time of debian/changelog's newest entry), else the time
# of the commit, else, in a tree without git, the time of the file debian/changelog.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(JORV_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE JORV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    # A new commit or checkout moves HEAD and appends to its log: configure again then.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --path-format=absolute
                            --git-path HEAD --git-path logs/HEAD
                    OUTPUT_VARIABLE head_files OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" head_files "${head_files}")
    foreach(file IN LISTS head_files)
      if(EXISTS ${file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      endif()
    endforeach()
  endif()
  if(NOT JORV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/debian/changelog JORV_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
