// Removal of the temporary output when the program is interrupted.
//
// SIGINT, SIGTERM, SIGHUP and SIGXFSZ get a handler that removes the
// temporary file a run is writing, if any, and then ends the process by the
// signal's default action, as if it had not been caught. The name is
// written only while the four signals are blocked, so the handler never
// sees it half written. Only the command line installs the handler; the
// library's runs take no watch.
#pragma once

#include <csignal>
#include <string>

#include "library/files.hpp"

namespace vorken {

class InterruptCleanup final : public TempFileWatch {
public:
    // Installs the handler, once per process, at the first hold; a signal
    // that is ignored (as nohup leaves it) stays ignored. Blocks the four
    // signals until release(). Holds do not nest.
    void hold() override;
    void release() override;
    void watch(const std::string& name) override;
    void unwatch() override;

private:
    sigset_t unheld_{};  // the signal mask before hold()
};

// Removes the temporary output now, if there is one: for the failures that
// end the process at once. Allocates nothing.
void removeinterruptedtemp();

}  // namespace vorken
