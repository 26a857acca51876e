# The user manager against the test user service: bootstrap, sign-in,
# token renewal, captcha, registration and password reset. Not a TSAN test:
# the manager's threads meet through Qt's queued events, whose lock the
# thread checker cannot see in an uninstrumented Qt 5.
if(TARGET lmthriftservers)
    lm_add_test(tst_lmusermanager TIMEOUT 120
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmusermanager.cpp
        LIBS lmdata lmthriftservers Qt5::Network)
endif()
