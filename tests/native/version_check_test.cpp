// Native check of the interpreter version predicate used by the module entry.
#include <cstdio>
#include <string>

#include "tervane/version_check.hpp"

int main(int argc, char **argv) {
    // Each argument is "<runtime version text>=<0|1>".
    int failures = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg(argv[i]);
        auto eq = arg.rfind('=');
        std::string version = arg.substr(0, eq);
        bool expected = arg.substr(eq + 1) == "1";
        bool got = tervane::python_version_matches("3.10", version.c_str());
        std::printf("%s -> %d\n", version.c_str(), int(got));
        if (got != expected)
            failures++;
    }
    return failures;
}
