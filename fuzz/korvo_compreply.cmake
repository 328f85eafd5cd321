korvo_fuzz_target(korvo_compreply SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_compreply.cpp
    LIBS korvo_comp korvo_ipc korvo_fuzz_common)
