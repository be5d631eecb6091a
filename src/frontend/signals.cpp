#include "frontend/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace vorken {

namespace {

char interruptedtemp[4352];  // the temporary output's name, "" when there is none
std::atomic<bool> handlersinstalled{false};

extern "C" void removetemponsignal(int sig) {
    if (interruptedtemp[0] != '\0') unlink(interruptedtemp);
    std::signal(sig, SIG_DFL);
    raise(sig);  // delivered with the default action once the handler returns
}

// The terminating signals a user, a session or a resource limit sends:
// SIGXFSZ comes from a write beyond the file size limit (ulimit -f).
constexpr int cleanupsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

void installcleanup() {
    if (handlersinstalled.exchange(true)) return;
    for (int sig : cleanupsignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // as nohup left it
        struct sigaction sa {};
        sa.sa_handler = removetemponsignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

void InterruptCleanup::hold() {
    installcleanup();
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanupsignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &unheld_);
}

void InterruptCleanup::release() { pthread_sigmask(SIG_SETMASK, &unheld_, nullptr); }

void InterruptCleanup::watch(const std::string& name) {
    // A name too long for the handler's copy is not removed on a signal.
    if (name.size() < sizeof interruptedtemp) std::memcpy(interruptedtemp, name.c_str(), name.size() + 1);
}

void InterruptCleanup::unwatch() { interruptedtemp[0] = '\0'; }

void removeinterruptedtemp() {
    if (interruptedtemp[0] != '\0') unlink(interruptedtemp);
}

}  // namespace vorken
