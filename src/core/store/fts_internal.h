// The steps of a local search that tests reach directly: the query taken
// apart, the literals it becomes, and the choice made before it runs (which
// full-text table answers the phrase and which statements list the
// threads), pure so that tests can table it. search_local (fts.h) runs it.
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

// How a statement tests a message's text.
enum class TextTest {
    None,       // no text: the sender filter alone
    Match,      // the index row joined to the message matches
    Probe,      // one index seek per walked message
    InSet,      // the message is among the account's matching rows, read once
    Like,       // LIKE on the four columns
    AsciiLike,  // LIKE, with a probe for the texts where LIKE and the index differ
};

struct Step {
    enum class Kind {
        FromIndex,   // the index's few matches, their threads sorted
        NewestWalk,  // the newest walked_threads threads only
        Walk,        // every thread newest first, up to the limit
        Scan,        // every message of the account
    };
    Kind kind = Kind::Scan;
    TextTest text = TextTest::None;
    bool operator==(const Step&) const = default;
};

struct SearchPlan {
    std::optional<FullText> index;
    Step first;
    // Runs when `first` (a walk of the newest threads) does not fill the page.
    std::optional<Step> rest;
    bool operator==(const SearchPlan&) const = default;
};

// The plan for a phrase whose index (full_text_for) holds `index_matches`
// matches in the account, counted up to just past bounds.few_matches; the
// count is not read without an index.
SearchPlan choose_plan(std::string_view phrase, std::int64_t index_matches, const PlanBounds& bounds);

}  // namespace core::store::fts
