korvo_fuzz_target(korvo_scanrate SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_scanrate.cpp
    LIBS korvo_core korvo_fuzz_common)
