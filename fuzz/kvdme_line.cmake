korvo_fuzz_target(kvdme_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/kvdme_line.cpp
    LIBS kvdme_protocol korvo_fuzz_common)
