lm_add_test(tst_lmdocaccessmanager SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocaccessmanager.cpp LIBS lmview)
lm_add_test(tst_lmfluidscript SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmfluidscript.cpp LIBS lmview)
lm_add_test(tst_lmfluiddocview
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmfluiddocview.cpp ${CMAKE_CURRENT_LIST_DIR}/lmfluidviewfixture.h
    LIBS lmview lmhttpserver TIMEOUT 120)
