// Clipboard round trips on the test X server (see tests/support/x11_server.h):
// what a paste's snapshot and a read cost as the clipboard grows, large texts
// travelling in INCR pieces from the kelo-clipboard thread.
#include <benchmark/benchmark.h>

#include "platform/linux/x11/x11_delivery.h"
#include "support/x11_server.h"

namespace {

using kelo::platform::X11Clipboard;
using kelo::platform::X11Options;
using kelo::platform::X11Session;

void BM_ReadTextWeServe(benchmark::State& state) {
    auto& server = kelo::testing::X11TestServer::get();
    if (!server.ok()) {
        state.SkipWithError(server.problem().c_str());
        return;
    }
    X11Options options{server.display()};
    options.snapshot_budget = std::chrono::seconds(10);
    X11Clipboard clipboard(std::make_shared<X11Session>(options));
    const std::string text(static_cast<std::size_t>(state.range(0)), 'k');
    if (!clipboard.write_text(text)) {
        state.SkipWithError("write_text failed");
        return;
    }
    for (auto _ : state) {
        auto got = clipboard.read_text();
        if (!got || !*got || (*got)->size() != text.size()) {
            state.SkipWithError("read_text failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadTextWeServe)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
