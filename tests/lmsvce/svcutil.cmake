lm_add_test(tst_lmsvcutil SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmsvcutil.cpp LIBS lmsvce TIMEOUT 120)
lm_add_test(tst_lmsvcvalidators SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmsvcvalidators.cpp LIBS lmsvce TIMEOUT 120)
