# The test document plug-ins. lmtestdocplugin (in LM_TEST_PLUGIN_DIR) reads
# data-driven documents written by testplugin/lmtestdoc.h; the small ones in
# LM_TEST_EXTRA_PLUGIN_DIR show the registry's fallbacks: one returns no
# document, one declares no extension, one's root object is no document plug-in.
set(LM_TEST_EXTRA_PLUGIN_DIR ${CMAKE_BINARY_DIR}/testplugins-extra)

function(lm_add_test_plugin NAME DIR)
    add_library(${NAME} MODULE ${CMAKE_CURRENT_LIST_DIR}/testplugin/${NAME}.cpp)
    target_link_libraries(${NAME} PRIVATE lmcore Qt5::Core Qt5::Gui)
    set_target_properties(${NAME} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${DIR})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # No STB_GNU_UNIQUE symbols, so unloading really unmaps the library.
        target_compile_options(${NAME} PRIVATE -fno-gnu-unique)
    endif()
    add_dependencies(lmtestsupport ${NAME})
    add_dependencies(lm_tsan_tests ${NAME})
endfunction()

lm_add_test_plugin(lmtestdocplugin ${CMAKE_BINARY_DIR}/testplugins)
lm_add_test_plugin(lmnulldocplugin ${LM_TEST_EXTRA_PLUGIN_DIR})
lm_add_test_plugin(lmbaredocplugin ${LM_TEST_EXTRA_PLUGIN_DIR})
lm_add_test_plugin(lmforeignplugin ${LM_TEST_EXTRA_PLUGIN_DIR})
target_compile_definitions(lmtestsupport INTERFACE LM_TEST_EXTRA_PLUGIN_DIR="${LM_TEST_EXTRA_PLUGIN_DIR}")
