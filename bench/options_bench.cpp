// The cost of reading a command line: the option walk over lines of 1, 8 and
// 32 KiB in each shape, reported in bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/command_lines.h"
#include "launcher/launcher.h"
#include "launcher/platform.h"

namespace {

// One benchmark run: state.range(0) is the line's length in bytes, so a single function serves
// every shape and size.
void collectOptions(benchmark::State& state, LineShape shape) {
    // Built once, outside the timed loop, so only the walk itself is measured.
    const std::string line = makeCommandLine(shape, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        LaunchOptions options = collectLaunchOptions(line.c_str());
        benchmark::DoNotOptimize(options.runMode);
        // The optionL copy is freed inside the loop, so each iteration's heap work counts in its
        // time and the heap does not grow.
        if (options.optionL != nullptr) HeapFree(GetProcessHeap(), 0, options.optionL);
    }
    // Bytes per second: 1000 iterations over an 8 KiB line report 8,192,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void registerAll() {
    for (const LineShape shape : AllShapes) {
        // Registered at run time from AllShapes, for example "collectLaunchOptions/typical" with
        // lines of 1024, 8192 and 32768 bytes.
        benchmark::RegisterBenchmark((std::string("collectLaunchOptions/") + shapeName(shape)).c_str(),
                                     collectOptions, shape)
            ->Arg(1 << 10)
            ->Arg(8 << 10)
            ->Arg(32 << 10);
    }
}

}  // namespace

int main(int argumentCount, char** arguments) {
    registerAll();
    benchmark::Initialize(&argumentCount, arguments);
    // Initialize removes the flags it knows, so anything left is unknown and ends the run with 1.
    if (benchmark::ReportUnrecognizedArguments(argumentCount, arguments)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
