korvo_fuzz_target(korvo_linedb SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_linedb.cpp
    LIBS korvo_textdb korvo_fuzz_common)
