korvo_fuzz_target(korvo_arena SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvo_arena.cpp LIBS korvo_support)
