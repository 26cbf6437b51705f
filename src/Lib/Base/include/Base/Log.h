#pragma once

// The foundation's process-wide log: printf-style entry points by severity, one level, and
// a list of printers that receive every message. With no printer installed, messages go to
// standard output with a "HH:MM:SS|level " prefix (and the level's colour when standard
// output is a terminal).
//
// One message at a time for the whole process: formatting, printers and console output run
// under the log lock on the caller's thread. A message is cut at 8191 bytes (never inside a
// UTF-8 sequence); the entry point then returns -1, otherwise the message's length.
//
// A printer that itself logs does not recurse: a message logged from inside a printer goes
// to the console only.

#include <cstdarg>

#include "Base/BaseExport.h"
#include "Base/Function.h"

namespace Ostrel {
namespace Base {

// A fixed underlying type: a level read from a setting or a peer may hold any number, and
// logLevelName() names the ones it does not know "unknown".
enum LOG_Level : int {
    LOG_FATAL = 0,
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_INFO = 3,
    LOG_TRACE = 4,
    LOG_DEBUG = 5,
};

typedef Function2<void, LOG_Level, const char*> LogPrinter;

// Longest message text in bytes; longer ones are cut.
constexpr int kLogMaxText = 8191;

BASE_API int logfatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
BASE_API int logerror(const char* format, ...) __attribute__((format(printf, 1, 2)));
BASE_API int logwarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
BASE_API int loginfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
BASE_API int logtrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
BASE_API int logdebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
BASE_API int logprint(LOG_Level level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
BASE_API int vlogprint(LOG_Level level, const char* format, va_list args);

// Adds a printer at the end of the list; from then on messages go to the printers and no
// longer to the console. Returns the number of printers.
BASE_API int setlogprinter(const LogPrinter& printer);
// Removes every printer equal to the given one; returns the number of printers left.
BASE_API int removelogprinter(const LogPrinter& printer);

// A message of level L is written only when L < the configured level (6 by default, which
// writes everything).
BASE_API void setloglevel(int level);
BASE_API int getloglevel();

// "fatal", "error", "warn", "info", "trace", "debug"; "unknown" otherwise.
BASE_API const char* logLevelName(LOG_Level level);

// Console colours: by default only when standard output is a terminal. Meant for tests.
BASE_API void setlogcolour(bool enabled);

}  // namespace Base
}  // namespace Ostrel
