korvo_fuzz_target(korvo_sysgen SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_sysgen.cpp
    LIBS korvo_textdb korvo_support korvo_fuzz_common)
