// A debug aid: while switched on (a benchmark does; a run never does by
// itself), every call of the timed nodes (a decoder step's few-column
// products and one-row attentions) records when it
// started and ended on which of how many threads, so that a step's time can
// be read node by node: how long each took from its first call's start to
// its last call's end, how much of that its threads were busy, and how long
// the threads waited between it and the node before.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/core/runtime/pooled_node.h"
#include "ggml.h"

namespace transcribe::node_timeline {

struct Call {
    const ggml_tensor* node;  // its identity; never read
    char name[GGML_MAX_NAME];
    int ith, nth;
    int64_t start_ns, end_ns;
};

void set_enabled(bool on);
bool enabled();
int64_t now_ns();

// Keeps one call; calls past the recorder's room (a million) are dropped.
void record(const ggml_tensor* node, int ith, int nth, int64_t start_ns, int64_t end_ns);

// The calls recorded since the last take, in no particular order.
std::vector<Call> take();

// Per node, in the order of the first computation's nodes, over every
// computation recorded: its mean span, the share of it its threads were
// busy, and the mean wait since the node before ended. Nodes are told apart
// by address, so a graph built again in a context's same memory (a decoder's
// first pass, then its step) shares the entries of the nodes at the same
// addresses: record one kind of graph for figures of its own.
void print(std::FILE* out, const std::vector<Call>& calls);

// A pooled node whose calls are recorded while the timeline is on.
template <void (*Node)(ggml_tensor*, int, int, void*)>
void timed_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const bool timed = enabled();
    const int64_t start = timed ? now_ns() : 0;
    pooled_node<Node>(dst, ith, nth, userdata);
    if (timed) record(dst, ith, nth, start, now_ns());
}

}  // namespace transcribe::node_timeline
