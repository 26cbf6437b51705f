#pragma once

// The life cycle of the fake neighbours of a filter pipeline in tests and benchmarks: always
// running, nothing to do, one name for guid and name. A fake derives from it beside its
// ISourceFilter or ITargetFilter; header only, for programs that link the filter framework.

#include <string>

#include "Common/Filter.h"

namespace testbed {

class InertFilter : public virtual Ostrel::Kel::Decoder::IFilter {
public:
    explicit InertFilter(const char* name) : name_(name) {}
    char* getGuid() override { return &name_[0]; }
    char* getName() override { return &name_[0]; }
    Ostrel::Kel::Decoder::tagFilterState getState() override { return Ostrel::Kel::Decoder::FILTER_RUNNING; }
    bool run() override { return true; }
    void stop() override {}
    void pause() override {}
    void resume() override {}
    void clean() override {}

private:
    std::string name_;
};

}  // namespace testbed
