// Mailbox parsing and the Participant record's JSON forms.
#include "core/mime/address.h"

#include "core/json.h"
#include "core/text.h"

namespace core::mime::address {
namespace {

// Display names may carry ideographic or no-break spaces around them.
std::string_view trim(std::string_view s) { return core::text::trim_unicode(s); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const Participant& p) {
    j = nlohmann::ordered_json::object();
    j["name"] = p.name;
    j["email"] = p.email;
}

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
        m.address = std::string(trim(text.substr(lt + 1, gt - lt - 1)));
        std::string_view name = trim(text.substr(0, lt));
        while (!name.empty() && name.front() == '"') name.remove_prefix(1);
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        name = trim(name);
        if (!name.empty()) m.name = std::string(name);
        return m;
    }
    if (text.empty()) return {};
    if (text.find('@') != std::string_view::npos) return Mailbox{std::nullopt, std::string(text)};
    return Mailbox{std::string(text), std::nullopt};
}

std::vector<std::string> split_address_list(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    bool in_quote = false;
    bool in_angle = false;
    int comment_depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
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
        } else if (c == ',') {
            out.push_back(std::move(piece));
            piece.clear();
            continue;
        }
        piece += c;
    }
    out.push_back(std::move(piece));
    return out;
}

}  // namespace core::mime::address
