// The steps of a local search that tests reach directly: the query taken
// apart, the literals it becomes, and the choice made before it runs (which
// full-text table answers the phrase, where the candidate messages come
// from and which statements list their threads), pure so that tests can
// table it. search_local (fts.h) runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/fts.h"

namespace core::store::fts {

// What a query asks for once taken apart.
struct ParsedQuery {
    std::optional<std::string> sender;  // from the last "from:" token
    std::string phrase;
    bool operator==(const ParsedQuery&) const = default;
};

// Trims, splits at white space, takes out "from:" tokens and strips one
// enclosing pair of double quotes from the phrase. None for a blank query.
std::optional<ParsedQuery> parse_query(std::string_view query);

// "%" + text with "%", "_" and "\" escaped by a backslash + "%".
std::string like_contains(std::string_view text);

// The phrase as one literal FTS5 string: quotes doubled, then quoted.
std::string fts_literal(std::string_view phrase);

// The full-text table that answers a phrase: the trigram table for three
// characters or more, the short-term table for one or two (short_terms.h).
struct FullText {
    enum class Table { Trigram, Short };
    Table table = Table::Trigram;
    bool one_token = false;  // the phrase is a single token of the table
    bool operator==(const FullText&) const = default;
};

// None when no index answers exactly what LIKE answers (no text, or a phrase
// LIKE reads differently: one holding a NUL).
std::optional<FullText> full_text_for(std::string_view phrase);

// The part of a sender filter that the trigram index looks for in the
// sender column beside a phrase: the local part of an address (before "@")
// when it has three characters or more, else the text after "@", else the
// whole filter. The index finds every address LIKE finds (it folds more
// case), so the messages it gives still have their sender compared. None
// when the part is shorter than three characters or the filter is not
// UTF-8 or holds a NUL.
std::optional<std::string> sender_part(std::string_view sender);

// The trigram expression of the phrase, with the sender's part in the
// sender column when there is one: the messages that may match both.
std::string index_expression(std::string_view phrase, const std::optional<std::string>& sender_part);

// How a statement tests a message's text.
enum class TextTest {
    None,       // no text: the sender filter alone
    Match,      // the message is one of the index's matches the statement starts from
    Probe,      // one index seek per message
    InSet,      // the message is among the account's matching rows, read once
    InRows,     // the message is among the matches the search has already read, all of them
    Like,       // LIKE on the four columns
    AsciiLike,  // LIKE, with a probe for the texts where LIKE and the index differ
};

struct Step {
    enum class Kind {
        FromIndex,   // the index's few messages, their threads sorted
        SenderWalk,  // the sender's threads newest first, stopping at the page
        NewestWalk,  // the newest walked_threads threads only
        Scan,        // every message of the account: no index, no sender
    };
    Kind kind = Kind::Scan;
    TextTest text = TextTest::None;
    bool operator==(const Step&) const = default;
};

struct SearchPlan {
    std::optional<FullText> index;
    Step first;
    // Runs when `first` (a walk bounded by walked_threads) does not fill the
    // page; without it, a walk of the sender's threads goes on to their end.
    std::optional<Step> rest;
    bool operator==(const SearchPlan&) const = default;
};

// What is known before a plan is chosen: the sender's threads, one per
// (thread, matching address) pair (none without a sender filter), counted
// up to just past bounds.few_matches; the matches of the phrase alone in
// its index (none without an index), counted up to just past the smaller of
// bounds.few_matches and the sender's count (with the sender's part the
// index would read every doclist of that part to its end); and whether the
// sender's part can narrow the index's matches (index_expression) for a
// listing of all of them. `dense`: the index's matches, all read, are so
// many among the account's messages that testing the newest threads'
// messages against them reads far fewer rows than listing them.
struct Matches {
    std::optional<std::int64_t> index;
    std::optional<std::int64_t> sender;
    bool index_has_sender = false;
    bool dense = false;
    bool operator==(const Matches&) const = default;
};

// Starts from the index's matches when they are few and fewer than the
// sender's threads (without a sender and when dense, walks the newest
// threads against them first); else, with a sender, walks the sender's threads newest
// first until the page is full (bounded by walked_threads when the index
// narrowed to the sender can list the rest); else walks the newest threads,
// and when they do not fill the page, lists the index's matches, or without
// an index every message. No statement walks the threads past the newest
// ones: what it costs follows the page and the matches, not how many
// threads lie between them.
SearchPlan choose_plan(std::string_view phrase, const Matches& matches, const PlanBounds& bounds);

}  // namespace core::store::fts
