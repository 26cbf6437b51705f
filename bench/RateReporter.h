#pragma once

// A console reporter that also keeps the items-per-second figure, and every other counter, of
// every repetition, so that a benchmark program can print the minimum and median of several runs
// and their ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The program's arguments with the repetitions of all benchmarks interleaved in random order
// (unless the caller chose): on a machine whose load changes, our side and its baseline then
// see the same conditions instead of one of them running through a busy spell alone.
inline std::vector<char*> interleavedArguments(int argc, char** argv) {
    static char flag[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    bool chosen = false;
    for (int i = 1; i < argc; ++i)
        chosen = chosen || std::string(argv[i]).find("--benchmark_enable_random_interleaving") == 0;
    if (!chosen) args.insert(args.begin() + (argc > 0 ? 1 : 0), flag);
    args.push_back(nullptr);
    return args;
}

class RateReporter : public benchmark::ConsoleReporter {
public:
    // By run name, then by counter name: the value of each repetition.
    std::map<std::string, std::map<std::string, std::vector<double>>> values;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            for (const auto& c : r.counters) values[r.run_name.str()][c.first].push_back(c.second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // (min, median) of a counter over a benchmark's repetitions (by default its items per
    // second); zeros when it did not run or has no such counter.
    std::pair<double, double> figures(const std::string& name,
                                      const std::string& counter = "items_per_second") const {
        auto run = values.find(name);
        if (run == values.end()) return {0, 0};
        auto it = run->second.find(counter);
        if (it == run->second.end() || it->second.empty()) return {0, 0};
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return {v.front(), v[v.size() / 2]};
    }
};
