#pragma once

// The log file of a library that runs inside someone else's program (the SDK): started once,
// it takes every message of the foundation's log (Log.h) away from the program's standard
// output and writes it to a file of its own.
//
// - Where: <folder>/<module>.log, the folder being $NORIX_LOG_DIR when set, else
//   $XDG_STATE_HOME/norix, else $HOME/.local/state/norix; it is created (0700) when missing.
// - Bounded: when the file would grow past its limit (8 MiB by default) it becomes
//   <module>.log.1 (replacing the one before) and a new file is begun, so the two together
//   never hold much more than twice the limit. Several processes may share one file: each
//   goes by the file's real size and follows another's rotation (a file may then exceed the
//   limit by a line or so of each process).
// - Errors (fatal and error) are also copied to standard error. Nothing goes to standard
//   output while the log is started, also when its file cannot be opened (then only the
//   copies on standard error remain).
// - Lines: "YYYY-MM-DD HH:MM:SS.mmm|level|module text", one per message.
//
// init and uninit are meant for a library's own start and stop and must not run at the same
// time as each other; messages may be logged from any thread meanwhile (the printer runs under
// the foundation's log lock). After uninit returns, no message goes to the file and messages
// return to the console.

#include <cstdint>
#include <string>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API LogSystem {
public:
    // Starts the log of `module` (a name used in the file name and in every line; characters
    // other than letters, digits, '-' and '_' become '_') at `level` (setloglevel). `second` is
    // not used. A log that is running is stopped first. Returns 0, or -1 when the file could
    // not be opened (the printer is installed all the same).
    static int init(const std::string& module, const std::string& second, int level);
    // Stops it: removes its printer and closes its file. Harmless when not started.
    static void uninit();
    // The folder the log is (or would be) written to, by the rule above; empty when none can be
    // named (no variable set).
    static std::string folder();
    // The file being written, empty when none is open.
    static std::string path();
    // The size at which the file rotates; 0 restores the default. For tests.
    static void setMaxBytesForTests(uint64_t bytes);
};

}  // namespace Base
}  // namespace Ostrel
