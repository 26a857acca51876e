# Replay of the corpora of the stored-data fuzzers (fuzz/stored.cmake).
lm_add_fuzz_replay(tst_fuzz_annotations_replay HARNESS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_annotations.cpp
    CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/fuzz_annotations LIBS lmcore)
lm_add_fuzz_replay(tst_fuzz_docstreams_replay HARNESS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_docstreams.cpp
    CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/fuzz_docstreams LIBS lmcore)
