# A synchronisation removing half the books of the shown shelf, beside the
# same removal from a QStandardItemModel: bin/bench_booksremove [runs].
# Needs the test servers.
if(TARGET lmthriftservers)
    add_executable(bench_booksremove ${CMAKE_CURRENT_LIST_DIR}/booksremove_bench.cpp)
    target_link_libraries(bench_booksremove PRIVATE lmview lmdata lmthriftservers Qt5::Widgets Qt5::Sql)
endif()
