#include "test_main.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace testsupport {
namespace {

// Filled by the test files' static initialisers, so it must exist before the first of them runs.
std::map<std::string, TestRunner> &registry()
{
    static std::map<std::string, TestRunner> tests;
    return tests;
}

std::string keyOf(const char *sourceFile)
{
    std::string name(sourceFile);
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

}  // namespace

bool registerTest(const char *sourceFile, TestRunner run)
{
    const std::string key = keyOf(sourceFile);
    if (!registry().emplace(key, run).second) {
        std::fprintf(stderr, "Two test files are named %s in one program.\n", key.c_str());
        std::abort();
    }
    return true;
}

int runRegisteredTest(int argc, char *argv[])
{
    const auto &tests = registry();
    const auto found = argc > 1 ? tests.find(argv[1]) : tests.end();
    if (found == tests.end()) {
        std::fprintf(stderr, argc > 1 ? "No test named %s here.\n" : "%sName the test to run.\n",
                     argc > 1 ? argv[1] : "");
        std::fprintf(stderr, "usage: %s <test> [QtTest options]\ntests:\n", argc > 0 ? argv[0] : "tests");
        for (const auto &entry : tests)
            std::fprintf(stderr, "  %s\n", entry.first.c_str());
        return 2;
    }
    // The test sees the program's name followed by its own options, as under its own main.
    std::vector<char *> args;
    args.push_back(argv[0]);
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    return found->second(static_cast<int>(args.size()) - 1, args.data());
}

}  // namespace testsupport
