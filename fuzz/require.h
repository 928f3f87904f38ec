#pragma once

#include <cstdlib>

// A property that must hold for every input: the fuzzer reports the input that breaks it.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}
