// Store results in benchmark set-up: a failure ends the program with its text,
// since no figure measured after it would mean anything.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/store/mail_db.h"

namespace bench {

[[noreturn]] inline void die(const char* what, const core::store::StoreError& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
    std::abort();
}

template <class T>
T ok(core::store::Result<T> r, const char* what) {
    if (!r) die(what, r.error());
    return std::move(*r);
}
inline void ok(core::store::Result<void> r, const char* what) {
    if (!r) die(what, r.error());
}

}  // namespace bench
