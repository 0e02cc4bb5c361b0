// Mailbox parsing and the Participant record's JSON forms.
#include "core/mime/address.h"

#include "core/json.h"
#include "core/text.h"

namespace core::mime::address {
namespace {

// Display names may carry ideographic or no-break spaces around them.
std::string_view trim(std::string_view s) { return core::text::trim_unicode(s); }

// A text split into its RFC 5322 comments ("(…)", nested, with backslash
// escapes, not inside double quotes) and everything else.
struct Uncommented {
    std::string rest;      // the text with every comment taken out
    std::string comments;  // the comments' inner texts, joined by a space
};

Uncommented take_comments(std::string_view text) {
    Uncommented out;
    bool quoted = false;
    std::size_t depth = 0;
    std::string comment;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (depth > 0) {
            // The escaped character is kept without its backslash and is not counted, so "\)" does
            // not close the comment.
            if (c == '\\' && i + 1 < text.size()) {
                comment += text[++i];
                continue;
            }
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) {
                std::string_view t = trim(comment);
                if (!t.empty()) {
                    if (!out.comments.empty()) out.comments += ' ';
                    out.comments += t;
                }
                comment.clear();
                continue;
            }
            comment += c;
            continue;
        }
        // Outside comments the escape is copied whole, and skipping its second character keeps \"
        // from ending the quoted part.
        if (quoted && c == '\\' && i + 1 < text.size()) {
            out.rest += c;
            out.rest += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '(') {
            depth = 1;
            continue;
        }
        out.rest += c;
    }
    // An unclosed comment runs to the end of the text.
    if (depth > 0) {
        std::string_view t = trim(comment);
        if (!t.empty()) {
            if (!out.comments.empty()) out.comments += ' ';
            out.comments += t;
        }
    }
    return out;
}

}  // namespace

// The ordered object fixes "name" before "email" in the output. nlohmann calls this function when
// participants_to_json pushes a Participant.
void to_json(nlohmann::ordered_json& j, const Participant& p) {
    j = nlohmann::ordered_json::object();
    j["name"] = p.name;
    j["email"] = p.email;
}

// Accepts {"name":…,"email":…}, where further keys are ignored, and the pair [name, email] of
// exactly two strings. Any other shape gives none.
std::optional<Participant> participant_from_json(const nlohmann::json& j) {
    if (j.is_object()) {
        auto n = j.find("name");
        auto e = j.find("email");
        if (n == j.end() || e == j.end() || !n->is_string() || !e->is_string()) return std::nullopt;
        return Participant{n->get<std::string>(), e->get<std::string>()};
    }
    if (j.is_array() && j.size() == 2 && j[0].is_string() && j[1].is_string())
        return Participant{j[0].get<std::string>(), j[1].get<std::string>()};
    return std::nullopt;
}

// One malformed element rejects the whole list, so a result is never partial. An empty array gives
// an empty list, not none.
std::optional<std::vector<Participant>> participants_from_json(std::string_view text) {
    auto j = core::json::parse(text);
    if (!j || !j->is_array()) return std::nullopt;
    std::vector<Participant> out;
    out.reserve(j->size());
    for (const auto& el : *j) {
        auto p = participant_from_json(el);
        if (!p) return std::nullopt;
        out.push_back(std::move(*p));
    }
    return out;
}

std::string participants_to_json(const std::vector<Participant>& list) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& p : list) arr.push_back(p);
    return core::json::dump(arr);
}

Mailbox parse_mailbox(std::string_view text) {
    text = trim(text);
    auto lt = text.rfind('<');
    auto gt = text.rfind('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
        Mailbox m;
        std::string_view inner = text.substr(lt + 1, gt - lt - 1);
        // Comments are taken out only when a parenthesis is present; the usual address is just
        // trimmed.
        m.address = inner.find('(') == std::string_view::npos ? std::string(trim(inner))
                                                               : std::string(trim(take_comments(inner).rest));
        std::string_view name = trim(text.substr(0, lt));
        while (!name.empty() && name.front() == '"') name.remove_prefix(1);
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        // Trimmed again because removing the quotes can expose spaces that stood inside them.
        name = trim(name);
        if (!name.empty()) m.name = std::string(name);
        // "<cron@host> (Cron Daemon)": the comment names a mailbox that has no name.
        else if (std::string_view after = text.substr(gt + 1); after.find('(') != std::string_view::npos)
            if (auto c = take_comments(after); !c.comments.empty()) m.name = std::move(c.comments);
        return m;
    }
    if (text.empty()) return {};
    if (text.find('@') != std::string_view::npos) {
        // "root@host.example (Cron Daemon)": the address without its comments,
        // named by them.
        if (text.find('(') == std::string_view::npos) return Mailbox{std::nullopt, std::string(text)};
        Uncommented u = take_comments(text);
        Mailbox m;
        m.address = std::string(trim(u.rest));
        if (!u.comments.empty()) m.name = std::move(u.comments);
        return m;
    }
    // Without brackets or an "@" the text can only be a name, so the address stays unset.
    return Mailbox{std::string(text), std::nullopt};
}

std::string_view strip_group_names(std::string_view piece) {
    for (;;) {
        bool quoted = false;
        std::size_t depth = 0;  // comments
        std::size_t colon = std::string_view::npos;
        for (std::size_t i = 0; i < piece.size() && colon == std::string_view::npos; ++i) {
            const char c = piece[i];
            if ((quoted || depth > 0) && c == '\\') {
                // Skips the escaped character. After a trailing backslash the index passes the
                // end, which the loop condition catches.
                ++i;
            } else if (quoted) {
                if (c == '"') quoted = false;
            } else if (depth > 0) {
                if (c == '(') ++depth;
                else if (c == ')') --depth;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '(') {
                depth = 1;
            } else if (c == '<' || c == '@') {
                // The address has begun, so a later colon belongs to it, as in a@[IPv6:::1].
                break;
            } else if (c == ':') {
                colon = i;
            }
        }
        if (colon == std::string_view::npos) return piece;
        piece.remove_prefix(colon + 1);
    }
}

std::vector<std::string> split_address_list(std::string_view text) {
    std::vector<std::string> out;
    auto emit = [&](std::string& piece) {
        // The view points into piece, so it must be copied before piece is cleared.
        std::string_view member = strip_group_names(piece);
        out.emplace_back(member);
        piece.clear();
    };
    std::string piece;
    bool in_quote = false;
    bool in_angle = false;
    int comment_depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both characters are kept, since parse_mailbox may read the piece again; an escaped quote
        // or parenthesis does not change the state.
        if ((in_quote || comment_depth > 0) && c == '\\' && i + 1 < text.size()) {
            piece += c;
            piece += text[++i];
            continue;
        }
        if (in_quote) {
            if (c == '"') in_quote = false;
        } else if (comment_depth > 0) {
            if (c == '(') ++comment_depth;
            else if (c == ')') --comment_depth;
        } else if (in_angle) {
            // An address may hold quotes of its own; only ">" ends it.
            if (c == '>') in_angle = false;
        } else if (c == '"') {
            in_quote = true;
        } else if (c == '(') {
            comment_depth = 1;
        } else if (c == '<') {
            in_angle = true;
        } else if (c == ',' || c == ';') {
            emit(piece);
            // At the limit the rest of the text is dropped. Empty pieces count towards it too.
            if (out.size() == kMaxMailboxesPerHeader) return out;
            continue;
        }
        piece += c;
    }
    // The last piece has no separator after it.
    emit(piece);
    return out;
}

}  // namespace core::mime::address
