#pragma once

// The worker's command line: "-p <base address>" and "-n <shared-memory name>", in either order.
//
// The arguments are split at every blank into tokens that pair up as key and value; a later value
// replaces an earlier one of the same key, and an odd last token is kept under an empty key.
// Choices made here:
//   - A token longer than OptionTokenMaxLength (119) characters makes the command line invalid:
//     it is refused whole (exit -1) rather than cut into a name that would open another link.
//   - The "-p" value must be decimal digits only, not 0, page-aligned and below 4 GiB
//     (ShareMEMBuffer::parseBaseAddress, which checks for overflow at every digit); anything else
//     is an invalid command line (exit -1), never a link mapped at an address nobody asked for.

#include <map>
#include <string>
#include <vector>

namespace Ostrel {
namespace PlayWorker {

struct WorkerOptions {
    std::map<std::string, std::string> table;
    std::string name;        // "-n"
    std::string baseText;    // "-p" as written
    void* base = nullptr;    // "-p" converted
    std::string error;       // why parse failed

    // Reads argv[1..argc-1]. False (with error) when a token is too long, an option is missing or
    // the base address is not valid.
    bool parse(int argc, const char* const* argv);
    static std::vector<std::string> tokens(int argc, const char* const* argv);
};

}  // namespace PlayWorker
}  // namespace Ostrel
