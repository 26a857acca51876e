# Loopback HTTP/1.1 server for the updater's tests and benchmark: its own
# thread on 127.0.0.1, scripted answers per path, request log with times.
add_library(lmhttpserver STATIC
    ${CMAKE_CURRENT_LIST_DIR}/httpserver/lmtesthttpserver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/httpserver/lmtesthttpserver.h)
target_include_directories(lmhttpserver PUBLIC ${CMAKE_CURRENT_LIST_DIR}/httpserver)
target_link_libraries(lmhttpserver PUBLIC Qt5::Core Qt5::Network PRIVATE ZLIB::ZLIB)
