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
target_include_directories(tst_lmbooksview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../widgets
    ${CMAKE_CURRENT_LIST_DIR}/../../lmdata)
# The transfer list over real tasks against the test services.
if(TARGET lmthriftservers AND TARGET lmftservers)
    lm_add_test(tst_lmtransviewtasks TIMEOUT 120
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmtransviewtasks.cpp
        LIBS lmview lmthriftservers lmftservers Qt5::Network)
    target_include_directories(tst_lmtransviewtasks PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../lmdata)
endif()
# A real book manager rendering covers of test plug-in documents.
lm_add_test(tst_lmbookcovers TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbookcovers.cpp
    LIBS lmview)
target_include_directories(tst_lmbookcovers PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../widgets)
