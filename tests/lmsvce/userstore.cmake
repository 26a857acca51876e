# The test builds its own exception objects, as lmdata does, from the same
# generated declarations.
lm_add_test(tst_lmuserstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmuserstore.cpp
            LIBS lmsvce lmservice_constants TIMEOUT 60)
