// In the sanitizer build, every kind of report ends a run with status 86:
// no test takes it for the program's own failure (status 1 to 4, 100).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

#ifdef SANITIZERFAULTS
int statusof(const char* kind) {
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stderr);  // the report itself is not of interest here
        execl(SANITIZERFAULTS, SANITIZERFAULTS, kind, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

TEST(SanitizerReports, EndTheRunWithTheirOwnStatus) {
#ifndef SANITIZERFAULTS
    GTEST_SKIP() << "not a sanitizer build";
#else
    EXPECT_EQ(statusof("none"), 1);
    for (const char* kind : {"overflow", "signed", "shift", "leak"}) EXPECT_EQ(statusof(kind), 86) << kind;
#endif
}

}  // namespace
