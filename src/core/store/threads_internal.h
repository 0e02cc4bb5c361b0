// The steps of threads.cpp that only the benchmarks reach directly.
#pragma once

#include "core/store/threads.h"

namespace core::store::threads {

// Each summary's labels, one query per thread.
[[nodiscard]] Result<void> fill_thread_labels(Connection& conn, std::string_view account, std::vector<ThreadSummary>& list);

}  // namespace core::store::threads
