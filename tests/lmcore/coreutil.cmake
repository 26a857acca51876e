# File hashing, device identity and UUID text. The device-identity reader is
# internal to lmcore, so the test compiles it in to point it at fake trees.
lm_add_test(tst_lmcoreutil
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmcoreutil.cpp
            ${CMAKE_SOURCE_DIR}/lmcore/lmcore/lmdeviceinfo.cpp
    LIBS lmcore)
