korvo_fuzz_target(korvo_syspar SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_syspar.cpp
    LIBS korvo_core korvo_fuzz_common)
