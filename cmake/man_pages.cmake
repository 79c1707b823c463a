# Man pages generated from each program's --help and --version by help2man, completed by an include
# file per page (man/<program>.h2m) for what --help cannot say. Each page is built as <program>.1
# (for `man -l`) and as the gzip-compressed <program>.1.gz that is installed.

option(DEPTHWARDEN_MAN "Generate the man pages with help2man (needed by install and the package)" ON)

if(DEPTHWARDEN_MAN)
  find_program(HELP2MAN_PROGRAM help2man)
  if(NOT HELP2MAN_PROGRAM)
    message(FATAL_ERROR
      "help2man was not found, and the man pages of depthwarden-tui and depthwarden-sim are generated with it. "
      "Install it (apt-get install help2man, or bash scripts/install-deps), or configure with "
      "-DDEPTHWARDEN_MAN=OFF for a build without man pages, which can then be neither installed nor packaged.")
  endif()
  find_program(GZIP_PROGRAM gzip REQUIRED)
  add_custom_target(depthwarden-man ALL)
endif()

set(DEPTHWARDEN_MAN_DIR ${CMAKE_BINARY_DIR}/man)

# depthwarden_man_page(<program target> <one-line description>)
function(depthwarden_man_page program description)
  if(NOT DEPTHWARDEN_MAN)
    return()
  endif()
  set(include_file ${CMAKE_SOURCE_DIR}/man/${program}.h2m)
  set(page ${DEPTHWARDEN_MAN_DIR}/${program}.1)
  # The program runs from PATH under its plain name, so that the usage lines in the page name it as a
  # user types it rather than by its path in the build tree.
  add_custom_command(
    OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DEPTHWARDEN_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${program}>:$ENV{PATH}"
            ${HELP2MAN_PROGRAM} --locale=C.UTF-8 --no-info --section=1 "--manual=User Commands"
            "--name=${description}" --include=${include_file} --output=${page} ${program}
    COMMAND ${GZIP_PROGRAM} -9 -n -f -k ${page}
    DEPENDS ${program} ${include_file}
    COMMENT "Generating the man page of ${program}"
    VERBATIM)
  add_custom_target(depthwarden-man-${program} DEPENDS ${page} ${page}.gz)
  add_dependencies(depthwarden-man depthwarden-man-${program})
endfunction()
