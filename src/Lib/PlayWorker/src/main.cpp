// The playback worker program: opens the shared-memory link named on its command line, serves the
// parent's commands and plays its channels until nobody has sent a command for 30 ticks.
//
// Exit codes: 0 with no arguments and at the normal (idle or backlog) end; -1 for an invalid command
// line. All log output goes to stderr, through the foundation's log; stdout stays untouched (the
// worker inherits its parent's, which belongs to the application). Debug lines (a trace of the
// commands and notices) are written only with NORIX_PLAYWORKER_LOG=debug.
//
// Variables meant for tests (never set in production):
//   NORIX_PLAYWORKER_TICK_MS   watchdog tick in ms (1..1000) instead of 1000
//   NORIX_PLAYWORKER_HOLD_LOCK "alloc" or "ring": on the first record, take that lock of the link
//                              and never give it back (to test a worker that dies holding it)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Base/BaseSystem.h"
#include "Base/Log.h"
#include "PlayWorker/DecoderInternal.h"
#include "PlayWorker/WorkerOptions.h"

using namespace Ostrel;

namespace {

void toStderr(Base::LOG_Level level, const char* text) {
    std::fputs(text, stderr);
    const size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) return 0;
    Base::BaseSystem::setProcessMemory();
    Base::setlogprinter(Base::LogPrinter(&toStderr));
    // Fatal to info by default; debug and trace on demand.
    const char* level = std::getenv("NORIX_PLAYWORKER_LOG");
    Base::setloglevel(level && std::strcmp(level, "debug") == 0 ? Base::LOG_DEBUG + 1 : Base::LOG_TRACE);

    PlayWorker::WorkerOptions options;
    if (!options.parse(argc, argv)) {
        Base::logerror("PlayWorker: %s\r\n", options.error.c_str());
        return -1;
    }
    Base::logdebug("*******Run address:%s MemName:%s*******\r\n", options.baseText.c_str(),
                   options.name.c_str());

    PlayWorker::DecoderInternal* worker = PlayWorker::DecoderInternal::instance();
    if (const char* tick = std::getenv("NORIX_PLAYWORKER_TICK_MS")) {
        const int ms = std::atoi(tick);
        if (ms >= 1 && ms <= 1000) worker->setTickForTests(ms);
    }
    if (const char* hold = std::getenv("NORIX_PLAYWORKER_HOLD_LOCK"))
        worker->setHoldLockForTests(std::strcmp(hold, "alloc") == 0
                                        ? Base::ShareMEMBuffer::TestLock::Allocation
                                        : Base::ShareMEMBuffer::TestLock::Write);
    std::string error;
    const int r = worker->start(options.name, options.base, &error);
    if (r != 0) {
        // The watchdog still runs: a worker whose link did not open ends when its idle time is up.
        Base::logerror("PlayWorker: the link %s cannot be opened (%d): %s\r\n", options.name.c_str(), r,
                       error.c_str());
    }
    worker->runWatchdog();
    // The normal end: nothing else is cleaned up (graphs may still be drawing on other threads).
    std::fflush(stderr);
    _exit(0);
}
