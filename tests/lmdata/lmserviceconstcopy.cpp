// A shared library that compiles the service constants in, as lmsvce and
// lmdata do (built twice, under two names, by the test).

#include "Service_constants.h"

#define LM_COPY_EXPORT extern "C" __attribute__((visibility("default")))
#define LM_CAT2(a, b) a##b
#define LM_CAT(a, b) LM_CAT2(a, b)

LM_COPY_EXPORT const void *LM_CAT(LM_COPY_NAME, _constants)()
{
    return &orvane::ovix::g_Service_constants;
}

LM_COPY_EXPORT const char *LM_CAT(LM_COPY_NAME, _usernamePattern)()
{
    return orvane::ovix::g_Service_constants.USERNAME_PATTERN.c_str();
}
