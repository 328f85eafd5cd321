# Run by `cmake --install`: the fixed directories of a real installation with their modes. Their group
# (korvo) is given by korvo-setup, which creates it.
set(_root "$ENV{DESTDIR}")
foreach(spec
    "u/tmp:3770"
    "u/vx9:0755"
    "u/vx9/database:0755"
    "u/vx9/sys_data:0755"
    "u/vx9/sys_data/files:0755"
    "u/vx9/xeq:0755"
    "var/kvboard:2770")
  string(REPLACE ":" ";" spec "${spec}")
  list(GET spec 0 _dir)
  list(GET spec 1 _mode)
  message(STATUS "Directory: ${_root}/${_dir} (${_mode})")
  file(MAKE_DIRECTORY "${_root}/${_dir}")
  execute_process(COMMAND chmod ${_mode} "${_root}/${_dir}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
