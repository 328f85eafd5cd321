korvo_fuzz_target(korvo_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_command.cpp
    LIBS korvo_core korvo_fuzz_common)
