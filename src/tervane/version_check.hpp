// Interpreter version predicate used by the module entry before anything else runs.
#pragma once

#include <cstring>

namespace tervane {

// True when the interpreter version text `runtime` belongs to the release series `compiled`
// ("3.10"): it starts with that text and the next character is not a digit, so "3.10.12"
// matches while "3.100" and "3.1" do not.
inline bool python_version_matches(const char *compiled, const char *runtime) {
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0)
        return false;
    const char next = runtime[len];
    return !(next >= '0' && next <= '9');
}

} // namespace tervane
