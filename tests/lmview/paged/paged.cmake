# The cache and finder on Qt worker threads (event loops, queued signals),
# and their locking under load on plain threads (also run under
# ThreadSanitizer, which cannot follow Qt 5's queued events).
lm_add_test(tst_lmpagedrendercache
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmpagedrendercache.cpp ${CMAKE_CURRENT_LIST_DIR}/lmpagedtestutil.h
            ${CMAKE_CURRENT_LIST_DIR}/../lmtestdocview.h
    LIBS lmview TIMEOUT 60)
lm_add_test(tst_lmpagedtextfinder
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmpagedtextfinder.cpp ${CMAKE_CURRENT_LIST_DIR}/lmpagedtestutil.h
            ${CMAKE_CURRENT_LIST_DIR}/../lmtestdocview.h
    LIBS lmview TIMEOUT 60)
lm_add_test(tst_lmpagedthreads
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmpagedthreads.cpp ${CMAKE_CURRENT_LIST_DIR}/../lmtestdocview.h
    LIBS lmview TIMEOUT 120 TSAN)
# The paged view with its cache and finder on Qt worker threads.
lm_add_test(tst_lmpagedlayout
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmpagedlayout.cpp ${CMAKE_CURRENT_LIST_DIR}/lmpagedviewfixture.h
            ${CMAKE_CURRENT_LIST_DIR}/lmpagedseeds.h
    LIBS lmview TIMEOUT 120)
lm_add_test(tst_lmpageddocview
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmpageddocview.cpp ${CMAKE_CURRENT_LIST_DIR}/lmpagedviewfixture.h
            ${CMAKE_CURRENT_LIST_DIR}/lmpagedtestutil.h ${CMAKE_CURRENT_LIST_DIR}/lmpagedseeds.h
    LIBS lmview TIMEOUT 120)
