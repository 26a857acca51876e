# Signature and delta streams: reading, making and applying.
lm_add_fuzzer(fuzz_rsyncsig SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsyncsig_fuzz.cpp LIBS lmcore)
lm_add_fuzzer(fuzz_rsyncdelta SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsyncdelta_fuzz.cpp LIBS lmcore)
