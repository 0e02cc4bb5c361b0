/*
 * Turns a Sentence into text through one shared function pointer, set by use_sentence_words and
 * loaded again on each lookup.
 */
#include "core/sentences.h"

#include <atomic>

namespace core {

namespace {
std::atomic<SentenceWords> g_words{nullptr};
}  // namespace

void use_sentence_words(SentenceWords words) { g_words.store(words, std::memory_order_release); }

std::string sentence(Sentence s) {
    if (auto words = g_words.load(std::memory_order_acquire)) return std::string(words(s));
    return "sentence " + std::to_string(static_cast<int>(s));
}

std::string sentence(Sentence s, std::initializer_list<std::string_view> holes) {
    const std::string words = sentence(s);
    std::string out;
    auto hole = holes.begin();
    std::size_t from = 0;
    // Stops when holes or "{}" run out: spare holes are dropped, spare "{}" stay. Inserted text is
    // not searched for "{}".
    for (std::size_t at; hole != holes.end() && (at = words.find("{}", from)) != std::string::npos; ++hole) {
        out.append(words, from, at - from).append(*hole);
        from = at + 2;
    }
    return out.append(words, from);
}

}  // namespace core
