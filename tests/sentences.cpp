// Linked into each program the tests and benchmarks build (an object library): the command edge's words
// handed to the core before main, as the application does at start.
#include "commands/sentences.h"

namespace {
const bool sentences_handed_to_core = (commands::sentences::hand_to_core(), true);
}  // namespace
