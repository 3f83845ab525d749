// Work done in processes of its own, for tests of what must not change from
// one process to the next.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace transcribe_test {

// Forks a child that runs body and hands back what it returned, or nothing
// when the child failed (killed, non-zero exit, nothing written). Call it
// before the test starts threads of its own: only the calling thread lives on
// in the child.
std::optional<std::string> run_in_child(const std::function<std::string()>& body);

}  // namespace transcribe_test
