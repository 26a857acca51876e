# Per-user data protection of remembered passwords (internal to lmdata).
lm_add_test(tst_lmdataprotect TSAN TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdataprotect.cpp
    LIBS lmdata)
