#include "platform/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace mavlet::platform {
namespace {

sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockShutdownSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWatcher(std::function<void(int)> onSignal) {
    std::thread([onSignal = std::move(onSignal)] {
        sigset_t set = shutdownSignals();
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) onSignal(sig);
        }
    }).detach();
}

}  // namespace mavlet::platform
