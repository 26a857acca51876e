lm_add_test(tst_lmtocmodel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmtocmodel.cpp LIBS lmview TIMEOUT 60 TSAN)
lm_add_test(tst_lmtocview SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmtocview.cpp LIBS lmview TIMEOUT 60)
target_include_directories(tst_lmtocview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../widgets)
lm_add_test(tst_lmannotmodel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmannotmodel.cpp LIBS lmview TIMEOUT 60)
