// rssprobe REPORT PROGRAM [ARGS...]: runs PROGRAM and writes its exit status
// and its peak resident memory in kilobytes to the file REPORT.
//
// The peak of a child counts the pages it shares with its parent when it is
// forked, so a test measures through this small process rather than forking
// the program itself from a large test binary.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 3;
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) return 4;
    std::fprintf(report, "%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                 usage.ru_maxrss);
    return std::fclose(report) == 0 ? 0 : 4;
}
