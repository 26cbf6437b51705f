/*
 * Formats printf-style messages into a fixed buffer and hands them to the registered printers, or
 * to the console when there are none. The variadic entry points all lead to vlogprint, which
 * filters by level and then holds one lock through formatting and delivery, so messages of
 * different threads do not mix. Adding and removing printers takes the same lock. A printer that
 * logs takes it again on its own thread, which the Mutex has to allow.
 */
#include "Base/Log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Base/Mutex.h"
#include "Base/Singleton.h"

namespace Ostrel {
namespace Base {

// The log settings (singleton at level 0, sub-level 2).
class LogPrintInfoInternal {
public:
    // Callers check the result for null: the two printer functions then return 0, and vlogprint
    // goes on with the fallback lock and the console.
    static LogPrintInfoInternal* instance() {
        return SingleHolder<LogPrintInfoInternal>::instance(0, 2);
    }

    Mutex lock;  // every message is formatted and written under it
    std::vector<LogPrinter> printers;
};

namespace {

// One byte more than the longest text, for the terminating NUL.
constexpr std::size_t kBufferSize = kLogMaxText + 1;

// A message passes when its level's number is below this: with 6, level 5 is logged and level 6 is
// dropped.
std::atomic<int> g_level{6};
// -1: decide by isatty(stdout); 0 off; 1 on.
std::atomic<int> g_colour{-1};

// Used when the settings are gone (process tear-down): messages still reach the console.
Mutex& fallbackLock() {
    // Never deleted, so that static destructors which log can still lock it.
    static Mutex* m = new Mutex;
    return *m;
}

// Depth of log calls on this thread that are running printers.
thread_local int t_inPrinter = 0;

const char* colourOf(LOG_Level level) {
    switch (level) {
    case LOG_FATAL: return "\033[1;31m";
    case LOG_ERROR: return "\033[31m";
    case LOG_WARN: return "\033[33m";
    case LOG_INFO: return "\033[32m";
    case LOG_TRACE: return "\033[36m";
    case LOG_DEBUG: return "\033[90m";
    }
    return "";
}

bool colourEnabled() {
    int c = g_colour.load();
    // Asked again for each message until setlogcolour() makes a choice, so a redirected stdout
    // gets no escape codes.
    if (c < 0) return isatty(STDOUT_FILENO) == 1;
    return c == 1;
}

// Length of text[0, length) without a UTF-8 sequence cut off at its end.
std::size_t utf8Complete(const char* text, std::size_t length) {
    // Steps back over at most three continuation bytes to the byte that should lead them, then
    // checks whether the sequence fits. With length 10 and a text ending in E2 82, i stops at 9,
    // E2 needs 3 bytes, 8 + 3 exceeds 10, and 8 is returned.
    std::size_t i = length;
    while (i > 0 && length - i < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80)
        --i;
    // Continuation bytes only: there is no lead byte to cut at, so the text is kept whole.
    if (i == 0) return length;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    std::size_t need = 1;
    if ((lead >> 5) == 0x6) need = 2;
    else if ((lead >> 4) == 0xE) need = 3;
    else if ((lead >> 3) == 0x1E) need = 4;
    if (need > 1 && (i - 1) + need > length) return i - 1;
    return length;
}

void writeConsole(LOG_Level level, const char* text, std::size_t length) {
    const bool colour = colourEnabled();
    std::fflush(stdout);
    char prefix[64];
    time_t now = time(nullptr);
    struct tm local;
    // If the time cannot be converted, the line shows 00:00:00 rather than indeterminate values.
    if (!localtime_r(&now, &local)) std::memset(&local, 0, sizeof local);
    int prefixLength = std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d|%s ", local.tm_hour,
                                     local.tm_min, local.tm_sec, logLevelName(level));
    if (prefixLength < 0) prefixLength = 0;
    // snprintf returns the length the whole prefix would have had, so it is capped to what the
    // array really holds before fwrite uses it.
    if (prefixLength >= static_cast<int>(sizeof prefix)) prefixLength = sizeof prefix - 1;
    if (colour) std::fputs(colourOf(level), stdout);
    std::fwrite(prefix, 1, static_cast<std::size_t>(prefixLength), stdout);
    std::fwrite(text, 1, length, stdout);
    const bool endsInBreak =
        length > 1 && (text[length - 1] == '\n' || text[length - 1] == '\r');
    if (!endsInBreak) std::fputs("\r\n", stdout);
    if (colour) std::fputs("\033[0m", stdout);
    std::fflush(stdout);
}

}  // namespace

const char* logLevelName(LOG_Level level) {
    switch (level) {
    case LOG_FATAL: return "fatal";
    case LOG_ERROR: return "error";
    case LOG_WARN: return "warn";
    case LOG_INFO: return "info";
    case LOG_TRACE: return "trace";
    case LOG_DEBUG: return "debug";
    }
    return "unknown";
}

// Returns 0 for a filtered message, the text's length when it fitted, and a negative value when it
// was cut or could not be formatted; in those last two cases the message is still delivered.
int vlogprint(LOG_Level level, const char* format, va_list args) {
    // Tested before the lock and the formatting, so a filtered message costs little. Relaxed order
    // is enough, since no other data depends on the level.
    if (static_cast<int>(level) >= g_level.load(std::memory_order_relaxed)) return 0;
    if (!format) format = "";

    LogPrintInfoInternal* settings = LogPrintInfoInternal::instance();
    Mutex& lock = settings ? settings->lock : fallbackLock();
    AutoLocker guard(&lock);

    char buffer[kBufferSize];
    int result = std::vsnprintf(buffer, sizeof buffer, format, args);
    std::size_t length;
    if (result < 0) {
        buffer[0] = '\0';
        length = 0;
    } else if (static_cast<std::size_t>(result) > static_cast<std::size_t>(kLogMaxText)) {
        // A result equal to kLogMaxText still fits beside the NUL; only a longer one was cut. The
        // cut may fall inside a UTF-8 character, whose remains are dropped here.
        length = utf8Complete(buffer, kLogMaxText);
        buffer[length] = '\0';
        result = -1;
    } else {
        length = static_cast<std::size_t>(result);
    }

    // A message logged from inside a printer goes to the console only, so a printer that
    // logs cannot recurse.
    if (settings && t_inPrinter == 0 && !settings->printers.empty()) {
        // A copy is walked, because a printer may add or remove printers on this same thread,
        // which would invalidate iterators into the shared list.
        std::vector<LogPrinter> printers = settings->printers;
        ++t_inPrinter;
        for (const LogPrinter& printer : printers) {
            // A printer's exception must not leave the log call (nor skip the others).
            try {
                printer(level, buffer);
            } catch (...) {
            }
        }
        --t_inPrinter;
        return result;
    }
    writeConsole(level, buffer, length);
    return result;
}

int logprint(LOG_Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vlogprint(level, format, args);
    va_end(args);
    return r;
}

// Variadic arguments cannot be passed on to another variadic function, so each entry point opens
// its own va_list and calls vlogprint rather than logprint.
#define NORIX_LOG_ENTRY(fn, lvl)             \
    int fn(const char* format, ...) {        \
        va_list args;                        \
        va_start(args, format);              \
        int r = vlogprint(lvl, format, args); \
        va_end(args);                        \
        return r;                            \
    }

NORIX_LOG_ENTRY(logfatal, LOG_FATAL)
NORIX_LOG_ENTRY(logerror, LOG_ERROR)
NORIX_LOG_ENTRY(logwarn, LOG_WARN)
NORIX_LOG_ENTRY(loginfo, LOG_INFO)
NORIX_LOG_ENTRY(logtrace, LOG_TRACE)
NORIX_LOG_ENTRY(logdebug, LOG_DEBUG)

#undef NORIX_LOG_ENTRY

int setlogprinter(const LogPrinter& printer) {
    // Duplicates are not looked for: a printer added twice is called twice per message. An empty
    // printer adds nothing, so passing one just asks for the count.
    LogPrintInfoInternal* settings = LogPrintInfoInternal::instance();
    if (!settings) return 0;
    AutoLocker guard(&settings->lock);
    if (!printer.empty()) settings->printers.push_back(printer);
    return static_cast<int>(settings->printers.size());
}

int removelogprinter(const LogPrinter& printer) {
    LogPrintInfoInternal* settings = LogPrintInfoInternal::instance();
    if (!settings) return 0;
    AutoLocker guard(&settings->lock);
    auto& list = settings->printers;
    // Removes every equal entry, so one call undoes repeated additions. erase() returns the next
    // valid position, hence no increment in that branch.
    for (auto it = list.begin(); it != list.end();) {
        if (*it == printer)
            it = list.erase(it);
        else
            ++it;
    }
    return static_cast<int>(list.size());
}

void setloglevel(int level) { g_level.store(level); }
int getloglevel() { return g_level.load(); }
// Replaces the initial -1, so from then on the terminal check is no longer made.
void setlogcolour(bool enabled) { g_colour.store(enabled ? 1 : 0); }

}  // namespace Base
}  // namespace Ostrel
