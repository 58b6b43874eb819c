/*
 * kel_fastpath.cpp -- The switches of the fast paths, and their reading
 * from the environment.
 */
#include "kel_fastpath.h"

#include <cstdlib>
#include <cstring>

Kel_FastPaths kelFastPaths = {1, 1, 1, 1, 1, 1};

static constexpr struct {
    const char *name;
    int Kel_FastPaths::*flag;
} fastPathNames[] = {
    {"lazyIndex", &Kel_FastPaths::lazyIndex},
    {"typedKeys", &Kel_FastPaths::typedKeys},
    {"onePassSummarize", &Kel_FastPaths::onePassSummarize},
    {"textScanner", &Kel_FastPaths::textScanner},
    {"textGenerator", &Kel_FastPaths::textGenerator},
    {"frontErase", &Kel_FastPaths::frontErase},
};

void Kel_FastPathsFromEnvironment() noexcept {
    static bool read = false;
    if (read) return;
    read = true;
    const char *text = std::getenv("KEL_GENERAL_PATHS");
    if (text == nullptr) return;
    const char *p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
        const char *word = p;
        while (*p != '\0' && *p != ' ' && *p != ',' && *p != '\t') ++p;
        size_t length = static_cast<size_t>(p - word);
        if (length == 0) continue;
        for (const auto &entry : fastPathNames) {
            bool all = length == 3 && std::strncmp(word, "all", 3) == 0;
            if (all || (std::strlen(entry.name) == length &&
                        std::strncmp(word, entry.name, length) == 0)) {
                kelFastPaths.*entry.flag = 0;
            }
        }
    }
}
