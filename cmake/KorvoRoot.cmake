# The installation root and its tree.
#
# ROOT is spelled once, in the generated header support/paths.h. Fixed-size path buffers of the formats are
# sized for ROOT plus their fixed length; a ROOT that would make such paths unreasonably long is refused here.

string(LENGTH "${KORVO_ROOT}" _korvo_root_len)
set(KORVO_ROOT_MAX 160)
if(_korvo_root_len GREATER KORVO_ROOT_MAX)
  message(FATAL_ERROR "KORVO_ROOT is ${_korvo_root_len} characters; at most ${KORVO_ROOT_MAX} are allowed")
endif()
if(KORVO_ROOT MATCHES "[\"\\\\]")
  message(FATAL_ERROR "KORVO_ROOT must not contain quotes or backslashes")
endif()
if(NOT KORVO_ROOT STREQUAL "" AND NOT IS_ABSOLUTE "${KORVO_ROOT}")
  message(FATAL_ERROR "KORVO_ROOT must be an absolute path")
endif()
string(REGEX REPLACE "/+$" "" KORVO_ROOT_CLEAN "${KORVO_ROOT}")

configure_file(${CMAKE_SOURCE_DIR}/support/paths.h.in ${CMAKE_BINARY_DIR}/generated/support/paths.h @ONLY)

# The directories of the tree. With an empty ROOT (a real installation) the build lays out nothing outside
# the build tree; `cmake --install` and the system's own set-up provide the tree instead.
set(KORVO_ROOT_DIRS
    dev
    u/tmp
    u/vx9/database
    u/vx9/sys_data/files
    u/vx9/xeq
    usr/bin
    var/kvboard)
set(KORVO_KEY_FILES usr/bin/XSRVR usr/bin/VTC_FTOK1)

if(NOT KORVO_ROOT_CLEAN STREQUAL "")
  set(_cmds)
  foreach(d IN LISTS KORVO_ROOT_DIRS)
    list(APPEND _cmds COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVO_ROOT_CLEAN}/${d})
  endforeach()
  foreach(f IN LISTS KORVO_KEY_FILES)
    list(APPEND _cmds COMMAND sh -c "[ -e '${KORVO_ROOT_CLEAN}/${f}' ] || : > '${KORVO_ROOT_CLEAN}/${f}'")
  endforeach()
  add_custom_target(korvo_root_tree ALL ${_cmds}
    COMMENT "Laying out the installation root ${KORVO_ROOT_CLEAN}" VERBATIM)
else()
  add_custom_target(korvo_root_tree)
endif()

# korvo_root_file(<target> <generated file> <path below ROOT> [PROGRAM])
# Copies a file that the build produced into ROOT (when ROOT is set) and installs it under its fixed path
# (executable with PROGRAM).
function(korvo_root_file target src rel)
  if(NOT KORVO_ROOT_CLEAN STREQUAL "")
    get_filename_component(_dir ${KORVO_ROOT_CLEAN}/${rel} DIRECTORY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${KORVO_ROOT_CLEAN}/${rel}
      VERBATIM)
  endif()
  get_filename_component(_idir ${rel} DIRECTORY)
  if("PROGRAM" IN_LIST ARGN)
    install(PROGRAMS ${src} DESTINATION /${_idir})
  else()
    install(FILES ${src} DESTINATION /${_idir})
  endif()
endfunction()
