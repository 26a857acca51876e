# Scriptable UserStore, BookStore and FileStore test servers on in-memory
# state (tests/support/thriftservers/). Link lmthriftservers and include
# "lmteststores.h".
if(TARGET lmservice)
    lm_glob(_lm_thriftservers_src ${CMAKE_CURRENT_LIST_DIR}/thriftservers/*.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/thriftservers/*.h)
    add_library(lmthriftservers STATIC ${_lm_thriftservers_src})
    set_target_properties(lmthriftservers PROPERTIES AUTOMOC OFF)
    target_include_directories(lmthriftservers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/thriftservers)
    target_link_libraries(lmthriftservers PUBLIC lmtestsupport lmservice Qt5::Gui Threads::Threads
                          PRIVATE lmcore)
endif()
