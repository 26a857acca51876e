# The file hashing task and the document task on thread pools, with the test
# document plug-in.
lm_add_test(tst_lmbackgroundtasks TIMEOUT 60 TSAN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbackgroundtasks.cpp
    LIBS lmdata)
