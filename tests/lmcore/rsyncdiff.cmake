# Signature and delta streams, and the replay of the fuzzers' corpora.
lm_add_test(tst_lmrsyncdiff SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmrsyncdiff.cpp LIBS lmcore)
lm_add_fuzz_replay(tst_fuzz_rsyncsig HARNESS ${CMAKE_SOURCE_DIR}/fuzz/rsyncsig_fuzz.cpp
    CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/fuzz_rsyncsig LIBS lmcore)
lm_add_fuzz_replay(tst_fuzz_rsyncdelta HARNESS ${CMAKE_SOURCE_DIR}/fuzz/rsyncdelta_fuzz.cpp
    CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/fuzz_rsyncdelta LIBS lmcore)
