# Small widgets: balloon tip, line edit with side widgets, icon animation,
# navigation button and indicator arrow. PNGs for people go to screenshots/.
foreach(_t tst_lmballoontip tst_lmlineedit tst_lmanimation tst_lmnavibutton)
    lm_add_test(${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp ${CMAKE_CURRENT_LIST_DIR}/widgettestutil.h
        LIBS lmview TIMEOUT 60)
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endforeach()

# Two X screens that are not one virtual desktop: the balloon follows the
# screen of the widget it was made for.
lm_add_test(tst_lmballoonscreens SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmballoonscreens.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgettestutil.h
    LIBS lmview TIMEOUT 60 XVFB XVFB_ARGS "-screen 0 800x600x24 -screen 1 640x480x24")
target_include_directories(tst_lmballoonscreens PRIVATE ${CMAKE_CURRENT_LIST_DIR})
