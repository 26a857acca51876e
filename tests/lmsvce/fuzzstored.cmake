# Replay of the temporary transfer file's meta-file fuzzer corpus (fuzz/stored.cmake).
lm_add_fuzz_replay(tst_fuzz_fttemp_meta_replay HARNESS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_fttemp_meta.cpp
    CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/fuzz_fttemp_meta LIBS lmsvce lmcore)
