#pragma once

// A console reporter that also keeps the items-per-second figure of every repetition, so that
// a benchmark program can print the minimum and median of several runs and their ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.run_name.str()].push_back(it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // (min, median) of a benchmark's repetitions; zeros when it did not run.
    std::pair<double, double> figures(const std::string& name) const {
        auto it = rates.find(name);
        if (it == rates.end() || it->second.empty()) return {0, 0};
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return {v.front(), v[v.size() / 2]};
    }
};
