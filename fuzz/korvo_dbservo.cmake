korvo_fuzz_target(korvo_dbservo SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_dbservo.cpp
    LIBS korvo_textdb korvo_fuzz_common)
