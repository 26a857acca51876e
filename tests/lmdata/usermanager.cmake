# The user manager against the test user service: bootstrap, sign-in,
# token renewal, captcha, registration and password reset.
if(TARGET lmthriftservers)
    lm_add_test(tst_lmusermanager TIMEOUT 120 TSAN
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmusermanager.cpp
        LIBS lmdata lmthriftservers Qt5::Network)
endif()
