lm_add_test(tst_lmunzipfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmunzipfile.cpp LIBS lmcore ZLIB::ZLIB)

# The fuzzers' corpora (seeds and the inputs that once failed) replayed.
lm_add_fuzz_replay(tst_fuzz_unzip_replay HARNESS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_unzip.cpp
                   CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/fuzz_unzip LIBS lmcore)
lm_add_fuzz_replay(tst_fuzz_inflate64_replay HARNESS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_inflate64.cpp
                   CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/fuzz_inflate64 LIBS lminflate64_internal)
