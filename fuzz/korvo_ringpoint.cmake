korvo_fuzz_target(korvo_ringpoint SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_ringpoint.cpp
    LIBS korvo_ipc korvo_fuzz_common)
