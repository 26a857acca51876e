# Library views: the bookshelf list model, the navigation tree and the
# transfer list. PNGs for people go to screenshots/.
lm_add_test(tst_lmnavtree TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmnavtree.cpp
    LIBS lmview)
target_include_directories(tst_lmnavtree PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../widgets
    ${CMAKE_CURRENT_LIST_DIR}/../../lmdata)
lm_add_test(tst_lmtransview TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmtransview.cpp
    LIBS lmview)
target_include_directories(tst_lmtransview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../widgets)
lm_add_test(tst_lmbooksview TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbooksview.cpp
    LIBS lmview)
target_include_directories(tst_lmbooksview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../widgets)
