# Signature and delta streams, and the replay of the fuzzers' corpora.
lm_add_test(tst_lmrsyncdiff SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmrsyncdiff.cpp LIBS lmcore)
