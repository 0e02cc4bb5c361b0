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
    Like,       // LIKE on the four columns
    AsciiLike,  // LIKE, with a probe for the texts where LIKE and the index differ
};

// Where a statement starting from a few messages takes them: the phrase's
// index (the matches read into the search's table of rows) or the sender
// index (every message of the matching addresses).
enum class Source { Index, Sender };

struct Step {
    enum class Kind {
        FromIndex,   // the source's few messages, their threads sorted
        NewestWalk,  // the newest walked_threads threads only
        Scan,        // every message of the account: no index, no sender
    };
    Kind kind = Kind::Scan;
    TextTest text = TextTest::None;
    Source source = Source::Index;  // FromIndex only
    bool operator==(const Step&) const = default;
};

struct SearchPlan {
    std::optional<FullText> index;
    Step first;
    // Runs when `first` (a walk of the newest threads) does not fill the page.
    std::optional<Step> rest;
    bool operator==(const SearchPlan&) const = default;
};

// What is known before a plan is chosen: the messages of the sender's
// addresses (none without a sender filter), counted up to just past
// bounds.few_matches, and the matches of the phrase's index (none without
// an index), counted up to just past the smaller of bounds.few_matches and
// the sender's count; and whether the index expression holds the sender's
// part, so that its matches are already narrowed to the sender.
struct Matches {
    std::optional<std::int64_t> index;
    std::optional<std::int64_t> sender;
    bool index_has_sender = false;
    bool operator==(const Matches&) const = default;
};

// Starts from the fewer of the index's and the sender's messages when they
// are few; otherwise walks the newest threads, and when they do not fill the
// page, starts from the narrower source all the same. No statement walks
// the threads past the newest ones: what it costs depends on the matches,
// not on how many threads lie between them.
SearchPlan choose_plan(std::string_view phrase, const Matches& matches, const PlanBounds& bounds);

}  // namespace core::store::fts
