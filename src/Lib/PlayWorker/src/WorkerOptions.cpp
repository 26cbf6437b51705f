/*
 * Turns the worker's command line into the link name and base address: the arguments are split at
 * blanks, paired as option and value, and checked, with the reason for a refusal left in error.
 */
#include "PlayWorker/WorkerOptions.h"

#include "Base/ShareMEMBuffer.h"
#include "PlayWorker/ProcessMessage.h"

namespace Ostrel {
namespace PlayWorker {

std::vector<std::string> WorkerOptions::tokens(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        std::string token;
        // The terminator is handled like a blank so that the last token is stored too: the single
        // argument "-p 4096" gives "-p" and "4096".
        for (const char* c = argv[i];; ++c) {
            if (*c == ' ' || *c == '\t' || *c == '\0') {
                if (!token.empty()) out.push_back(token);
                token.clear();
                if (*c == '\0') break;
            } else {
                token += *c;
            }
        }
    }
    return out;
}

bool WorkerOptions::parse(int argc, const char* const* argv) {
    const std::vector<std::string> all = tokens(argc, argv);
    for (const auto& t : all) {
        if (t.size() > size_t(OptionTokenMaxLength)) {
            error = "an option token is longer than 119 characters";
            return false;
        }
    }
    // Pairing goes purely by position, so one stray token shifts every later pair; a repeated
    // option keeps its last value.
    for (size_t i = 0; i + 1 < all.size(); i += 2) table[all[i]] = all[i + 1];
    if (all.size() % 2 == 1) table[""] = all.back();
    auto p = table.find(PLAYWORKER_OPTION_BASE);
    auto n = table.find(PLAYWORKER_OPTION_NAME);
    if (p == table.end() || n == table.end()) {
        error = "the options -p <base address> and -n <name> are both required";
        return false;
    }
    baseText = p->second;
    name = n->second;
    if (!Base::ShareMEMBuffer::parseBaseAddress(baseText.c_str(), base)) {
        error = "-p is not a page-aligned decimal address below 4 GiB";
        return false;
    }
    return true;
}

}  // namespace PlayWorker
}  // namespace Ostrel
