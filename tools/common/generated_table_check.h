// The --check of the table generators: the numbers of a checked-in table file against those the generator
// makes now, in order, each within 1e-7 of its size (comments are skipped).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The numbers of a table text, in order.
inline std::vector<double> GeneratedTableNumbers(const std::string& text)
{
    std::vector<double> v;
    const char* p = text.c_str();
    while (*p != '\0') {
        if (*p == '/' && p[1] == '/') {
            while (*p != '\0' && *p != '\n') {
                ++p;
            }
            continue;
        }
        if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
            char* end = nullptr;
            v.push_back(std::strtod(p, &end));
            p = end > p ? end : p + 1;
            continue;
        }
        ++p;
    }
    return v;
}

// 0 when the file at path holds the numbers of `generated`; else 1, with the first difference on stderr.
inline int CheckGeneratedTable(const char* path, const std::string& generated)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<double> have = GeneratedTableNumbers(text.str());
    std::vector<double> want = GeneratedTableNumbers(generated);
    if (have.size() != want.size()) {
        std::fprintf(stderr, "%s: %zu numbers, the generator makes %zu\n", path, have.size(), want.size());
        return 1;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::fabs(have[i] - want[i]) > 1e-7 * std::max(1.0, std::fabs(want[i]))) {
            std::fprintf(stderr, "%s: number %zu is %.9g, the generator makes %.9g\n", path, i, have[i], want[i]);
            return 1;
        }
    }
    return 0;
}
