// Runs a command and reports its wall time and peak memory:
//
//   runtimed RESULTFILE COMMAND [ARG...]
//
// writes "seconds maxrss_kib" to RESULTFILE and exits with the command's
// status. Time is taken with steady_clock from before the fork to after the
// wait; memory is the child's max RSS from wait4. This small process starts
// the command rather than the benchmark script itself, because a child's
// max RSS includes the memory of the process it was forked from.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: runtimed RESULTFILE COMMAND [ARG...]\n");
        return 125;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return 125;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (FILE* f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%.9f %ld\n", seconds, usage.ru_maxrss);
        std::fclose(f);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
