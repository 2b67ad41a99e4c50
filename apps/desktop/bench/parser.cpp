// Parser throughput over the case corpus on one core, and the time of the slowest of the
// adversarial 8 KiB texts. The last line printed is one JSON object with both figures and the
// 1-minute load average (the machine is shared: the figures are bounds).

#include "signals/parser.hpp"

#include "../tests/parser/adversarial.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using tessarine::signals::parser::parse_signal;

// The message texts of the corpus (the blocks between "=== " and "--> " lines).
std::vector<std::string> corpus_messages()
{
    auto path = std::filesystem::path(__FILE__).parent_path() / "../tests/parser/corpus.txt";
    std::ifstream in(path);
    std::vector<std::string> messages;
    std::string line;
    std::optional<std::string> current;
    while (std::getline(in, line)) {
        if (line.starts_with("=== ")) {
            current = std::string();
        } else if (current && line.starts_with("--> ")) {
            if (!current->empty())
                current->pop_back();
            messages.push_back(std::move(*current));
            current.reset();
        } else if (current) {
            *current += line + "\n";
        }
    }
    return messages;
}

void corpus(benchmark::State& state)
{
    auto messages = corpus_messages();
    if (messages.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    for (auto _ : state) {
        for (const auto& message : messages)
            benchmark::DoNotOptimize(parse_signal(message));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(corpus)->Unit(benchmark::kMicrosecond);

void adversarial(benchmark::State& state)
{
    auto texts = tessarine::testing::parser::adversarial_texts();
    const auto& text = texts[static_cast<size_t>(state.range(0))];
    state.SetLabel(text.name);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_signal(text.text));
}
BENCHMARK(adversarial)
    ->DenseRange(0, static_cast<int64_t>(tessarine::testing::parser::adversarial_texts().size()) - 1)
    ->Unit(benchmark::kMicrosecond);

// The slowest adversarial text: for each text the median time of one parse over the rounds, and
// the largest of those medians. The single slowest parse seen, which also holds any pause of the
// machine, is reported beside it.
void adversarial_worst(benchmark::State& state)
{
    auto texts = tessarine::testing::parser::adversarial_texts();
    std::vector<std::vector<double>> times(texts.size());
    for (auto _ : state) {
        for (size_t i = 0; i < texts.size(); ++i) {
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(parse_signal(texts[i].text));
            times[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    double worst_median = 0;
    double worst_single = 0;
    std::string worst_name;
    for (size_t i = 0; i < texts.size(); ++i) {
        auto& t = times[i];
        if (t.empty())
            continue;
        std::nth_element(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2), t.end());
        double median = t[t.size() / 2];
        if (median > worst_median) {
            worst_median = median;
            worst_name = texts[i].name;
        }
        worst_single = std::max(worst_single, *std::max_element(t.begin(), t.end()));
    }
    state.counters["worst_us"] = worst_median;
    state.counters["worst_single_us"] = worst_single;
    state.SetLabel(worst_name);
}
BENCHMARK(adversarial_worst)->Unit(benchmark::kMillisecond);

}

// The console table, and the two headline figures kept for the last line.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto name = run.benchmark_name();
            if (name.starts_with("corpus") && run.counters.contains("items_per_second"))
                messages_per_second = run.counters.at("items_per_second").value;
            if (name.starts_with("adversarial_worst") && run.counters.contains("worst_us"))
                worst_us = run.counters.at("worst_us").value;
        }
    }
    double messages_per_second = 0;
    double worst_us = 0;
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double load[1] = {-1};
    ::getloadavg(load, 1);
    std::printf("{\"parser_msgs_per_s\":%.0f,\"parser_worst_8k_us\":%.1f,\"load_1m\":%.2f}\n", reporter.messages_per_second,
        reporter.worst_us, load[0]);
    return 0;
}
