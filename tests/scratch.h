// A scratch directory that a test works in and that is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct Scratch {
    std::filesystem::path dir;
    std::filesystem::path previous;
};

// Makes a fresh directory and moves into it, so that the build's relative
// GPIO directory and marker path land there.
inline testing::AssertionResult enterScratch(Scratch* s) {
    char name[] = "/tmp/korrin-test-XXXXXX";
    if (mkdtemp(name) == nullptr)
        return testing::AssertionFailure() << "mkdtemp: " << strerror(errno);
    s->dir = name;
    std::error_code ec;
    s->previous = std::filesystem::current_path(ec);
    std::filesystem::current_path(s->dir, ec);
    if (ec)
        return testing::AssertionFailure() << "chdir: " << ec.message();
    return testing::AssertionSuccess();
}

inline void leaveScratch(Scratch* s) {
    std::error_code ec;
    if (!s->previous.empty())
        std::filesystem::current_path(s->previous, ec);
    if (!s->dir.empty())
        std::filesystem::remove_all(s->dir, ec);
}

// The whole content of a file, or "<absent>" when it does not exist.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<absent>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
