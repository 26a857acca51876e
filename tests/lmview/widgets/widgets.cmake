# Small widgets: balloon tip, line edit with side widgets, icon animation,
# navigation button and indicator arrow. PNGs for people go to screenshots/.
foreach(_t tst_lmballoontip tst_lmlineedit tst_lmanimation tst_lmnavibutton)
    lm_add_test(${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp ${CMAKE_CURRENT_LIST_DIR}/widgettestutil.h
        LIBS lmview TIMEOUT 60)
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endforeach()
