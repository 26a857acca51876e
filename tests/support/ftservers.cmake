# Loopback file-transfer host and user-session server for tests and
# benchmarks: each runs on a thread of its own on 127.0.0.1.
add_library(lmftservers STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ftservers/lmtestframeserver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ftservers/lmtestframeserver.h
    ${CMAKE_CURRENT_LIST_DIR}/ftservers/lmtestfthost.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ftservers/lmtestfthost.h
    ${CMAKE_CURRENT_LIST_DIR}/ftservers/lmtestuserserver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ftservers/lmtestuserserver.h)
target_include_directories(lmftservers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/ftservers)
# The message classes come from lmsvce, which compiles and exports them.
target_link_libraries(lmftservers PUBLIC lmsvce Qt5::Core Qt5::Network)
