# orrery_build_header(<template> <output> TIME <variable> [SOURCES <text>])
#
# Writes a build-information header from <template> (configure_file, @ONLY)
# only when what it says changes: the template, the values it names other
# than the build time, or the SOURCES text (the sources' revision, which
# the header itself need not carry), or SOURCE_DATE_EPOCH. The build time,
# <variable> in the template, is then the time of that configure (or
# SOURCE_DATE_EPOCH's, as string(TIMESTAMP) gives it); a configure that
# changes nothing keeps the header, and its time, as they are, so nothing
# that includes it is rebuilt.
#
# What the header said apart from its time is kept beside it in
# <output>.key.
function(orrery_build_header template output)
  cmake_parse_arguments(B "" "TIME;SOURCES" "" ${ARGN})
  if(NOT B_TIME)
    message(FATAL_ERROR "orrery_build_header: TIME <variable> is required")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template})
  file(READ ${template} text)
  set(${B_TIME} "")
  string(CONFIGURE "${text}" key @ONLY)
  string(APPEND key "sources: ${B_SOURCES}\nSOURCE_DATE_EPOCH: $ENV{SOURCE_DATE_EPOCH}\n")
  if(EXISTS ${output} AND EXISTS ${output}.key)
    file(READ ${output}.key old)
    if(old STREQUAL key)
      return()
    endif()
  endif()
  string(TIMESTAMP ${B_TIME} "%Y-%m-%dT%H:%M:%SZ" UTC)
  configure_file(${template} ${output} @ONLY)
  file(WRITE ${output}.key "${key}")
endfunction()

# orrery_git_output(<variable> <git arguments>...)
#
# What git prints for the arguments in the source tree, without its
# trailing newline; "unknown" outside a git checkout, without git, or when
# git fails or prints nothing.
function(orrery_git_output var)
  set(value unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND out)
      set(value ${out})
    endif()
  endif()
  set(${var} ${value} PARENT_SCOPE)
endfunction()

# orrery_source_revision(<variable>)
#
# The sources' revision as `git describe --always --dirty` gives it, or
# "unknown" outside a git checkout.
function(orrery_source_revision var)
  orrery_git_output(rev describe --always --dirty)
  set(${var} ${rev} PARENT_SCOPE)
endfunction()
