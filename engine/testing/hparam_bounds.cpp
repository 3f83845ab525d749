// Hyper-parameters at their bounds, each probe in a child process.
#include "engine/testing/hparam_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/testing/child_process.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "gguf.h"
#include "transcribe.h"

namespace engine_test {
namespace {

using transcribe_test::GgufFixture;

// The value is held in 64 bits so that both ranges, and one step past either end, fit without
// wrapping.
struct Key {
    std::string name;
    int64_t value;
    bool is_signed;
    int64_t lowest() const { return is_signed ? INT32_MIN : 0; }
    int64_t highest() const { return is_signed ? INT32_MAX : UINT32_MAX; }
};

// Fills the seed's file in memory and lists its scalar u32 and i32 keys with the values they hold.
// Floats, strings and arrays are passed over.
std::vector<Key> integer_keys(const FamilySeed& seed) {
    GgufFixture f;
    seed.fill(f);
    std::vector<Key> out;
    const gguf_context* g = f.context();
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        const gguf_type t = gguf_get_kv_type(g, i);
        if (t == GGUF_TYPE_UINT32) out.push_back({gguf_get_key(g, i), gguf_get_val_u32(g, i), false});
        if (t == GGUF_TYPE_INT32) out.push_back({gguf_get_key(g, i), gguf_get_val_i32(g, i), true});
    }
    return out;
}

// A rising tone, so that front ends and encoders see more than silence.
std::vector<float> tone(int32_t n) {
    // A negative count gives an empty tone instead of a huge size after the cast.
    std::vector<float> out(static_cast<size_t>(std::max(n, 0)));
    for (size_t i = 0; i < out.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // The phase is 200t + 300t², so the pitch at time t is 200 + 600t Hz: 200 Hz at the start
        // and 350 Hz after the default 4000 samples (0.25 s).
        out[i] = 0.3f * std::sin(2.0f * 3.14159265f * (200.0f + 300.0f * t) * t);
    }
    return out;
}

// The abort callback lets this many polls pass; the 49th stops the run.
constexpr int kMaxPolls = 48;

bool is_status(transcribe_status st) {
    return st >= TRANSCRIBE_OK && st <= TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
}

// What one file did: its load status, the run's status (-1 without a run) and
// whether a refusal came with an error line.
struct Outcome {
    transcribe_status load = TRANSCRIBE_OK;
    transcribe_status run = -1;
    bool load_said_why = false;
    bool run_said_why = false;
};

// Writes the seed's file with one key changed and reports what loading and running it did. It
// keeps a reference to the seed, which must outlive it, and rewrites the same path on each try, so
// tries must not overlap.
class Probe {
public:
    Probe(const FamilySeed& seed, std::string path) : seed_(seed), path_(std::move(path)) {}

    // A null pcm asks for a load only. run then stays at -1, as it does when the load is refused.
    Outcome try_value(const Key& key, int64_t value, const std::vector<float>* pcm) const {
        GgufFixture f;
        seed_.fill(f);
        // The key keeps its own type; the seed's value is replaced after filling, so the rest of
        // the file is as the seed wrote it.
        if (key.is_signed) {
            f.set_i32(key.name.c_str(), static_cast<int32_t>(value));
        } else {
            f.set_u32(key.name.c_str(), static_cast<uint32_t>(value));
        }
        f.write(path_);
        transcribe_test::LogCapture log;
        Outcome out;
        transcribe_model* model = nullptr;
        out.load = transcribe_model_load_file(path_.c_str(), nullptr, &model);
        out.load_said_why = error_lines(log) > 0;
        if (out.load != TRANSCRIBE_OK || pcm == nullptr) {
            transcribe_model_free(model);
            return out;
        }
        // Error lines of the load must not count as the reason for a failed run.
        log.clear();
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 2;
        transcribe_session* s = nullptr;
        out.run = transcribe_session_init(model, &sp, &s);
        if (out.run == TRANSCRIBE_OK) {
            // A decoder that never ends (random weights) under a cap at its
            // greatest value would decode for minutes: the run stops after a
            // number of steps that every graph has been computed by.
            int polls = 0;
            // A C callback cannot capture, so the count travels through the user pointer. polls
            // has to outlive the session, which is freed inside this block.
            transcribe_set_abort_callback(
                s, [](void* n) { return ++*static_cast<int*>(n) > kMaxPolls; }, &polls);
            out.run = transcribe_run(s, pcm->data(), static_cast<int32_t>(pcm->size()), nullptr);
            transcribe_session_free(s);
        }
        out.run_said_why = error_lines(log) > 0;
        transcribe_model_free(model);
        return out;
    }

    bool loads(const Key& key, int64_t value) const {
        return try_value(key, value, nullptr).load == TRANSCRIBE_OK;
    }

    // The last value the loader accepts going from accepted (which loads)
    // towards limit: by doubling steps to the first refusal, then halving the
    // gap between the two.
    int64_t edge(const Key& key, int64_t accepted, int64_t limit) const {
        const int64_t dir = limit > accepted ? 1 : -1;
        // Starts one step past the limit, so that when the limit itself loads the gap is already 1
        // and the halving is skipped.
        int64_t refused = limit + dir;
        int64_t step = 1;
        while (accepted != limit) {
            // The step is cut to what is left, so next never passes the limit. From 4, with 20 the
            // last value that loads, this tries 5, 7, 11, 19 and 35; 35 is refused.
            const int64_t next = accepted + dir * std::min(step, (limit - accepted) * dir);
            if (!loads(key, next)) {
                refused = next;
                break;
            }
            accepted = next;
            step *= 2;
        }
        // accepted always loads and refused never does, and the loop ends when they are
        // neighbours. Continuing the example, 27, 23 and 21 are refused, 20 loads, and 20 is
        // returned. Where accepted and refused values alternate, the result is one such boundary,
        // not necessarily the furthest.
        while ((refused - accepted) * dir > 1) {
            const int64_t mid = accepted + (refused - accepted) / 2;
            (loads(key, mid) ? accepted : refused) = mid;
        }
        return accepted;
    }

private:
    // Level 3 is the error level of the log.
    static int error_lines(const transcribe_test::LogCapture& log) {
        int n = 0;
        for (const transcribe_test::LogLine& l : log.lines()) n += l.level == 3 ? 1 : 0;
        return n;
    }

    const FamilySeed& seed_;
    std::string path_;
};

// The outcome leaves the child process as text. decode reads the four numbers in this same order,
// so the two must change together.
std::string encode(const Outcome& o) {
    return std::to_string(o.load) + " " + std::to_string(o.run) + " " + std::to_string(o.load_said_why) +
           " " + std::to_string(o.run_said_why);
}

std::optional<Outcome> decode(const std::string& text) {
    Outcome o;
    // sscanf's %d needs int targets, so the two flags are read into ints and converted afterwards.
    int load_why = 0;
    int run_why = 0;
    if (std::sscanf(text.c_str(), "%d %d %d %d", &o.load, &o.run, &load_why, &run_why) != 4)
        return std::nullopt;
    o.load_said_why = load_why != 0;
    o.run_said_why = run_why != 0;
    return o;
}

}  // namespace

// For each key, one child searches both edges and then a further child tries each case, so a crash
// costs one case and the loop goes on. Keys whose search fails are reported and not counted.
int check_hparam_bounds(const FamilySeed& seed, const HparamBoundsOptions& options) {
    transcribe_test::TempDir dir;
    const Probe probe(seed, dir.file("bounds.gguf"));
    const std::vector<float> pcm = tone(options.n_samples);
    int keys = 0;
    for (const Key& key : integer_keys(seed)) {
        SCOPED_TRACE(key.name);
        // The edges, searched by loading alone.
        const std::optional<std::string> edges = transcribe_test::run_in_child([&] {
            // The word holds no number, so the parse below finds fewer than two and reports that
            // the seed's own value does not load.
            if (!probe.loads(key, key.value)) return std::string("unchanged");
            return std::to_string(probe.edge(key, key.value, key.lowest())) + " " +
                   std::to_string(probe.edge(key, key.value, key.highest()));
        });
        if (!edges) {
            ADD_FAILURE() << "loading stopped the process while searching the edges of " << key.name;
            continue;
        }
        long long least = 0;
        long long most = 0;
        if (std::sscanf(edges->c_str(), "%lld %lld", &least, &most) != 2) {
            ADD_FAILURE() << key.name << ": the seed's own value does not load";
            continue;
        }
        ++keys;
        // One past an edge is tried only where the key's type has room for it. A u32 key accepted
        // from 1 to 4294967295 gives 1, 4294967295 and 0.
        std::vector<int64_t> values = {least, most};
        if (least > key.lowest()) values.push_back(least - 1);
        if (most < key.highest()) values.push_back(most + 1);
        for (const int64_t v : values) {
            SCOPED_TRACE(key.name + " = " + std::to_string(v));
            const bool past = v < least || v > most;
            const std::optional<std::string> text = transcribe_test::run_in_child(
                [&] { return encode(probe.try_value(key, v, options.run ? &pcm : nullptr)); });
            // A child that stopped and one whose answer cannot be read both end as an empty
            // outcome.
            const std::optional<Outcome> o = text ? decode(*text) : std::nullopt;
            if (!o) {
                ADD_FAILURE() << "the process stopped (its report is above) in place of a status";
                continue;
            }
            EXPECT_TRUE(is_status(o->load)) << o->load;
            if (past) {
                EXPECT_NE(o->load, TRANSCRIBE_OK) << "one past the edge loads in a second process";
            }
            if (o->load != TRANSCRIBE_OK) {
                EXPECT_TRUE(o->load_said_why)
                    << "refused with " << transcribe_status_string(o->load) << " and no error line";
            }
            // A run of -1 means that none took place.
            if (o->run >= 0) {
                EXPECT_TRUE(is_status(o->run)) << o->run;
                // An abort comes from the poll cap in try_value and a truncated output from a
                // length cap, so neither needs an error line.
                if (o->run != TRANSCRIBE_OK && o->run != TRANSCRIBE_ERR_OUTPUT_TRUNCATED &&
                    o->run != TRANSCRIBE_ERR_ABORTED) {
                    EXPECT_TRUE(o->run_said_why)
                        << "the run ended in " << transcribe_status_string(o->run) << " with no error line";
                }
            }
        }
    }
    return keys;
}

}  // namespace engine_test
