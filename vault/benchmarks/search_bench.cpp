// Library reads at scale: 100,000 recordings with transcripts, a full-text
// search for a rare word and the first page of the list (goal: each under
// 20 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "vault/sqlite.h"

namespace fs = std::filesystem;
using namespace kelo::vault;

namespace {

// The loader in library() makes this many recordings, each with one transcript version. Every
// tenth is a capture, so the rows split into 10,000 captures and 90,000 dictations.
constexpr int kRecordings = 100'000;
constexpr int kPage = 100;
const char* const kWords[] = {"meeting", "budget", "project", "review",   "call",    "notes",
                              "client",  "design", "team",    "plan",     "quarter", "update",
                              "launch",  "issue",  "report",  "schedule", "email",   "draft",
                              "follow",  "idea",   "market",  "sales",    "agenda",  "deadline"};

// The benchmark's library folder, removed when the program ends.
struct BenchFolder {
    // The process id in the name keeps two runs at the same time apart. The constructor still
    // clears the folder, since an earlier process may have had the same id and left its files.
    fs::path root = fs::temp_directory_path() / ("kelo-search-bench-" + std::to_string(::getpid()));
    BenchFolder() { fs::remove_all(root); }
    ~BenchFolder() { fs::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops so
// that loading is not measured. `folder` is declared before `vault`: statics are destroyed in
// reverse order, so this reference to the vault goes before its folder is deleted.
std::shared_ptr<Vault> library() {
    static BenchFolder folder;
    static std::shared_ptr<Vault> vault = [] {
        const fs::path& root = folder.root;
        auto v = Vault::open(root / "vault.sqlite3", root);
        if (!v) {
            fprintf(stderr, "%s\n", v.error().display().c_str());
            std::abort();
        }
        // The fixed seed gives the same transcripts in every run, so timings of two runs compare
        // like with like.
        std::mt19937 rng(7);
        auto guard = (*v)->lock();
        auto& conn = guarded_connection(guard);
        // One transaction spans all 300,000 statements; a commit for each would make loading far
        // slower.
        auto r = in_transaction(conn, [&]() -> VaultResult<void> {
            auto rec = conn.prepare(
                "INSERT INTO recordings (id, kind, created_at, duration_ms, audio_filepath, is_starred) "
                "VALUES (?1, ?2, ?3, 5000, ?4, 0)");
            auto ver = conn.prepare(
                "INSERT INTO transcript_versions (id, recording_id, created_at, kind, model_used, "
                "raw_transcript, "
                "cleaned_transcript) VALUES (?1, ?2, ?3, 'capture', 'bench', ?4, ?4)");
            // The link is set last because the recording is inserted before the version it will
            // point to.
            auto cur = conn.prepare("UPDATE recordings SET current_version_id = ?2 WHERE id = ?1");
            if (!rec || !ver || !cur) return std::unexpected(kelo::CoreError::vault("prepare"));
            for (int i = 0; i < kRecordings; ++i) {
                std::string id = new_uuid(), vid = new_uuid();
                std::string text;
                for (int w = 0; w < 40; ++w) text += std::string(kWords[rng() % std::size(kWords)]) + " ";
                // Matches i = 123, 40,123 and 80,123; the next, 120,123, is past the end. None is
                // a multiple of ten, so all three are dictations.
                if (i % 40'000 == 123) text += "zeppelin";  // the rare word: three items
                bool capture = i % 10 == 0;
                // Recordings lie one minute apart. The LL factor matters: 99,999 * 60,000 is about
                // 6 billion, too large for a 32-bit int.
                rec->bind(1, id)
                    .bind(2, capture ? "capture" : "dictation")
                    .bind(3, std::int64_t{1'700'000'000'000 + i * 60'000LL});
                rec->bind(4, capture ? "captures/" + id : "recordings/" + id + ".wav");
                KELO_TRY(rec->run());
                ver->bind(1, vid)
                    .bind(2, id)
                    .bind(3, std::int64_t{1'700'000'000'000 + i * 60'000LL})
                    .bind(4, text);
                KELO_TRY(ver->run());
                cur->bind(1, id).bind(2, vid);
                KELO_TRY(cur->run());
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                rec->reset();
                ver->reset();
                cur->reset();
            }
            return {};
        });
        if (!r) {
            fprintf(stderr, "%s\n", r.error().display().c_str());
            std::abort();
        }
        return *v;
    }();
    return vault;
}

void BM_SearchRareWord(benchmark::State& state) {
    auto vault = library();
    auto query = *fts_match_query("zeppelin");
    std::size_t found = 0;
    for (auto _ : state) {
        auto r = vault->search_recordings(query, {}, 10000, false);
        if (!r) state.SkipWithError(r.error().display().c_str());
        found = r ? r->size() : 0;
        benchmark::DoNotOptimize(found);
    }
    // Reports the last pass's count, which shows whether the search really found the three planted
    // rows.
    state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);

void BM_ListFirstPage(benchmark::State& state) {
    auto vault = library();
    for (auto _ : state) {
        auto r = vault->list_recordings({}, kPage, false);
        // A short page counts as a failure too, so a quick but incomplete answer is not taken for
        // a good time.
        if (!r || r->size() != kPage) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

}  // namespace
