#include "platform/signals.h"

#include <csignal>
#include <pthread.h>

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

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) {
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        const sigset_t set = shutdownSignals();
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (stopping_) return;
            onSignal(sig);
        }
    });
}

SignalWatcher::~SignalWatcher() {
    stopping_ = true;
    // The signal is blocked in every thread: it stays pending for the watcher
    // alone, whose sigwait takes it and sees the stop.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

}  // namespace mavlet::platform
