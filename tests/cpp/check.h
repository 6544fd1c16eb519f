// The C++ checks' one assertion: a failed check is reported with its place
// and counted, and the run goes on, so that one run shows every failure.
#pragma once

#include <cstdio>

static int failures = 0;
#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                               \
        }                                                                             \
    } while (0)
