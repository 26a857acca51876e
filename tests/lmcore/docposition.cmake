# Points, ranges, link destinations, viewports, navigation history and the
# document messages that carry them.
lm_add_test(tst_lmdocnavstack SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocnavstack.cpp LIBS lmcore TIMEOUT 60)
lm_add_test(tst_lmdocmessage SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocmessage.cpp LIBS lmcore TIMEOUT 60)
target_compile_definitions(tst_lmdocmessage PRIVATE LM_PROTOC="$<TARGET_FILE:protobuf::protoc>")
lm_add_test(tst_lmdocrange SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocrange.cpp LIBS lmcore TIMEOUT 60)
