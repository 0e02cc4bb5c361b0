// Batch request bodies and replies, and the client's label reads through the
// batch endpoint that merge unread counts into the label listing.
#include "core/gmail/batch.h"
#include "core/gmail/batch_internal.h"

#include <algorithm>
#include <map>

#include "core/gmail/client.h"
#include "core/gmail/quota_costs.h"
#include "core/gmail/retry_after.h"
#include "core/result.h"
#include "core/text.h"
#include "core/uuid.h"
#include "logging/logging.h"

namespace core::gmail::batch {

namespace {

using core::text::iequals_ascii;

// White space of the C locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Brings the shared trim under a short name, because the readers below trim boundaries, header
// names and values, whole parts and bodies by the same rule.
std::string_view trim(std::string_view s) { return core::text::trim_ascii(s); }

// True for bytes below 0x20 and for 0x7F. The cast matters where char is signed: a UTF-8 byte such
// as 0xC3 would otherwise be negative and count as a control character.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// Cuts at LF and keeps a CR at the end of its line. The result holds at least one line, since
// empty text gives one empty line and "a\n" gives "a" and "". The lines are views, so the text
// must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto lf = text.find('\n');
        out.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos) return out;
        text.remove_prefix(lf + 1);
    }
}

// Takes the boundary parameter of a Content-Type value, going piece by piece between semicolons.
// With multipart/mixed; boundary="batch_x" the first piece has no "=" and is passed over, and the
// second gives batch_x without its quotes.
std::optional<std::string> boundary_from_type(std::string_view content_type) {
    std::string_view rest = content_type;
    for (;;) {
        const auto semi = rest.find(';');
        const std::string_view piece = trim(rest.substr(0, semi));
        if (const auto eq = piece.find('='); eq != std::string_view::npos && iequals_ascii(trim(piece.substr(0, eq)), "boundary")) {
            std::string_view value = trim(piece.substr(eq + 1));
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            // An empty boundary would split at every "--"; look in the body instead.
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        // This test must come before the cut: npos + 1 wraps to 0, so the last piece would be read
        // again without end.
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

// Guesses the boundary from the first line that looks like a delimiter, for replies whose
// Content-Type names none. A line "--batch_abc" gives batch_abc, which parse_response then
// prefixes with "--" again.
std::optional<std::string> boundary_from_body(std::string_view body) {
    for (std::string_view line : split_lines(body)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (!line.starts_with("--")) continue;
        const auto run = line.find_first_not_of('-');
        // A delimiter needs at least two characters after its leading dashes. A rule made of
        // dashes alone, or a line such as "--a", is passed over and the search goes on.
        if (run == std::string_view::npos || line.size() - run < 2) continue;
        while (line.starts_with("--")) line.remove_prefix(2);
        while (line.ends_with("--")) line.remove_suffix(2);
        if (line.empty()) continue;
        return std::string(line);
    }
    return std::nullopt;
}

// Optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> read_status(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing inside the loop keeps the sum from overflowing: v is at most 65535 before the
        // next digit, so v * 10 + 9 stays below 655360 however long the word is.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// Reads one piece of the reply in two layers: the part's own headers, which may carry the
// Content-ID, and the embedded HTTP response with its status line, headers and body. A part
// without a readable status is an error, not an empty part.
[[nodiscard]] Result<BatchPart> parse_part(std::string_view raw, std::int64_t now_ms) {
    std::string part;
    part.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Turns CRLF into LF, so that the searches for a blank line below need one form, "\n\n". A
        // CR that no LF follows is kept.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        part.push_back(raw[i]);
    }
    const std::string_view text = part;
    const auto gap = text.find("\n\n");
    const std::string_view header_block = text.substr(0, gap);
    const std::string_view message = gap == std::string_view::npos ? std::string_view{} : text.substr(gap + 2);

    BatchPart out;
    for (std::string_view line : split_lines(header_block)) {
        // The name content-id is ten characters long, so its colon has to be at index 10. The
        // value then starts at index 11, and <response-INBOX> is stored as response-INBOX. The
        // first such header decides.
        if (line.find(':') != 10 || !iequals_ascii(line.substr(0, 10), "content-id")) continue;
        std::string_view v = trim(line.substr(11));
        while (!v.empty() && v.front() == '<') v.remove_prefix(1);
        while (!v.empty() && v.back() == '<') v.remove_suffix(1);
        while (!v.empty() && v.front() == '>') v.remove_prefix(1);
        while (!v.empty() && v.back() == '>') v.remove_suffix(1);
        out.content_id = std::string(v);
        break;
    }

    // The status line sits in the embedded message, or in the header block
    // of a part that carries the response without its own headers.
    const std::string_view region = trim(message).starts_with("HTTP/") ? message : header_block;
    std::optional<std::string_view> status_line;
    for (std::string_view line : split_lines(region)) {
        if (line.size() > 4 && line.starts_with("HTTP/")) {
            status_line = line;
            break;
        }
    }
    if (!status_line) return std::unexpected(GmailError::invalid(std::string(kMissingStatusText)));

    std::string_view words = *status_line;
    std::string_view second;
    // Two rounds leave the second word of the status line in `second`: for "HTTP/1.1 404 Not
    // Found" first HTTP/1.1, then 404. A line of one word leaves it empty, which read_status
    // refuses.
    for (int i = 0; i < 2; ++i) {
        while (!words.empty() && is_space(words.front())) words.remove_prefix(1);
        const auto end = std::find_if(words.begin(), words.end(), is_space) - words.begin();
        second = words.substr(0, static_cast<std::size_t>(end));
        words.remove_prefix(static_cast<std::size_t>(end));
    }
    const auto status = read_status(second);
    if (!status) return std::unexpected(GmailError::invalid(std::string(kBadStatusText) + std::string(*status_line)));
    // A number outside 100 to 999 is kept as 500, so callers treat the part as a server error: a
    // status of 42 makes batch_get_labels read that label again by itself.
    out.status = *status < 100 || *status > 999 ? 500 : *status;

    // From the status line's own line end, so an empty header list still
    // gives the blank line before the body.
    const std::size_t line_end = static_cast<std::size_t>(status_line->data() - text.data()) + status_line->size();
    const std::string_view after = text.substr(line_end);
    const auto blank = after.find("\n\n");
    if (blank == std::string_view::npos) return out;
    out.body = std::string(trim(after.substr(blank + 2)));
    for (std::string_view line : split_lines(after.substr(0, blank))) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !iequals_ascii(trim(line.substr(0, colon)), "retry-after")) continue;
        // A value that cannot be read does not end the search; a later Retry-After header may
        // still supply the wait.
        if (auto secs = retry_after::from_header(line.substr(colon + 1), now_ms)) {
            out.retry_after = secs;
            break;
        }
    }
    return out;
}


// "batch_" and the 32 hex digits of a fresh random UUID.
std::string new_boundary() {
    std::string id = uuid::v4();
    std::erase(id, '-');
    return "batch_" + id;
}
}  // namespace

// Uses the same segment encoding as get_label, so a batched read and a single read name the same
// label: an id "a/b" ends the path as a%2Fb and adds no further level.
std::string label_path(std::string_view label_id) {
    return std::string(kLabelPathPrefix) + client::encode_path_segment(label_id);
}

// Builds the multipart text by plain joining, in the order of `parts`, with no escaping. That is
// why the values put into it are checked for control characters first. With no parts the result is
// just the closing delimiter.
[[nodiscard]] Result<std::string> encode_gets_with(const std::vector<RequestPart>& parts, std::string_view host,
                                     std::string_view boundary) {
    if (parts.size() > kMaxParts) return std::unexpected(GmailError::invalid(std::string(kTooManyPartsText)));
    if (has_control(host) || has_control(boundary))
        return std::unexpected(GmailError::invalid(std::string(kControlCharText)));
    std::string body;
    for (const auto& p : parts) {
        if (has_control(p.content_id) || has_control(p.path))
            return std::unexpected(GmailError::invalid(std::string(kControlCharText)));
        body += "--";
        body += boundary;
        body += "\r\nContent-Type: application/http\r\nContent-ID: <";
        body += p.content_id;
        body += ">\r\n\r\nGET ";
        body += p.path;
        body += " HTTP/1.1\r\nHost: ";
        body += host;
        body += "\r\n\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

// Returns the boundary along with the body, because the Content-Type header that send_batch writes
// has to name the very boundary used inside the body.
[[nodiscard]] Result<EncodedBatch> encode_gets(const std::vector<RequestPart>& parts, std::string_view host) {
    EncodedBatch out{new_boundary(), {}};
    out.body = QY_TRY(encode_gets_with(parts, host, out.boundary));
    return out;
}

// Cuts the body at the delimiter and parses the pieces between. A reply "--b P1 --b P2 --b--"
// gives an empty piece, P1, P2 and "--", hence two parts. One part that cannot be parsed fails the
// whole reply.
[[nodiscard]] Result<std::vector<BatchPart>> parse_response(std::string_view content_type, std::string_view body,
                                              std::int64_t now_ms) {
    auto boundary = boundary_from_type(content_type);
    if (!boundary) boundary = boundary_from_body(body);
    if (!boundary)
        return std::unexpected(GmailError::invalid(std::string(kMissingBoundaryText) + std::string(content_type)));

    const std::string delimiter = "--" + *boundary;
    std::vector<BatchPart> out;
    std::size_t pos = 0;
    for (;;) {
        const auto next = body.find(delimiter, pos);
        const std::string_view piece = trim(body.substr(pos, next == std::string_view::npos ? next : next - pos));
        // Passes over blank pieces, such as the one before the first delimiter, and the piece
        // after the closing delimiter, which starts with that delimiter's last two dashes.
        if (!piece.empty() && !piece.starts_with("--")) {
            out.push_back(QY_TRY(parse_part(piece, now_ms)));
        }
        if (next == std::string_view::npos) return out;
        pos = next + delimiter.size();
    }
}

}  // namespace core::gmail::batch

namespace core::gmail::client {

namespace {

// Accepts tab and the bytes 0x20 to 0x7E. send_batch lets a reply's Content-Type replace the sent
// one when it passes this test.
bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// The authority of an absolute URL: "host" or "host:port".
std::string_view authority_of(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

// Posts the parts as one request and returns the answered parts, including those with a failure
// status, which the caller sorts out. Two outcomes count for the whole batch instead: 401 in all
// parts, and a rate limit in at least one.
[[nodiscard]] Result<std::vector<batch::BatchPart>> GmailClient::send_batch(const std::vector<batch::RequestPart>& parts) const {
    // Encoded once, before the loop, so a second send after a token refresh repeats the same body
    // and boundary.
    const auto encoded = QY_TRY(batch::encode_gets(parts, authority_of(batch_base_)));
    const std::string sent_type = "multipart/mixed; boundary=" + encoded.boundary;

    // An expired token is answered 200 with a 401 in every part: like an
    // outer 401, one forced refresh and the batch once more.
    CallAuth auth;
    std::optional<std::vector<batch::BatchPart>> answered;
    for (;;) {
        const auto reply = QY_TRY(send_with_headers_tracked(
            {.method = Method::Post,
             .url = batch_base_,
             .body = encoded.body,
             .content_type = sent_type,
             .cost = static_cast<std::uint32_t>(parts.size()) * quota::kLabelsGet.units},
            auth));

        std::string content_type = sent_type;
        for (const auto& [name, value] : reply.headers) {
            if (!core::text::iequals_ascii(name, "content-type")) continue;
            if (visible_ascii(value)) content_type = value;
            break;
        }
        auto parsed = QY_TRY(batch::parse_response(content_type, core::text::utf8_lossy(reply.body), clock_->now_ms()));
        // The test for empty is needed because all_of is true for an empty list, and a reply
        // without parts would then cost a token refresh.
        const bool all_unauthorized =
            !parsed.empty() &&
            std::all_of(parsed.begin(), parsed.end(), [](const batch::BatchPart& p) { return p.status == 401; });
        if (!all_unauthorized) {
            answered = std::move(parsed);
            break;
        }
        // The refresh may already have been spent inside send_with_headers_tracked on an outer
        // 401, since both share `auth`. Giving up here is also what ends the loop.
        if (auth.refreshed) return std::unexpected(GmailError::unauthorized());
        auto renewed = session_->refresh_now(*auth.token);
        if (!renewed) return std::unexpected(GmailError(std::move(renewed.error())));
        auth.token = std::move(*renewed);
        auth.refreshed = true;
    }

    // Looks through the whole reply before failing, to keep the longest wait: parts that name 5
    // and 30 seconds give 30. `carried` stays empty when no part yields a wait to pass on.
    bool limited = false;
    std::uint64_t cooldown = 0;
    std::optional<std::uint64_t> carried;
    const std::int64_t now_ms = clock_->now_ms();
    for (const auto& p : *answered) {
        const bool server_error = p.status >= 500 && p.status <= 599;
        // Counts a part whose status and body map to a rate limit, and also a 5xx part that names
        // a wait. A 5xx without one is left for batch_get_labels to read again.
        if (!GmailError::from_http(p.status, p.body).is_rate_limited() && !(server_error && p.retry_after)) continue;
        limited = true;
        const auto wait = retry_after::quota_wait(p.retry_after, p.body, now_ms);
        cooldown = std::max(cooldown, wait.cooldown_secs);
        if (wait.retry_after) carried = std::max(carried.value_or(0), *wait.retry_after);
    }
    if (limited) {
        // Defers the shared limiter once, with the longest cooldown. The error then replaces the
        // parts that did succeed, so the caller has to ask for the batch again.
        limiter_->defer(cooldown);
        return std::unexpected(GmailError::rate_limited(carried));
    }
    return std::move(*answered);
}

// Returns labels in the order of `label_ids`, but possibly fewer: labels not found are left out,
// and so are those whose own read failed. Callers must match by id, not by position, and pass at
// most kMaxParts ids, since encode_gets refuses more.
[[nodiscard]] Result<std::vector<records::types::Label>> GmailClient::batch_get_labels(const std::vector<std::string>& label_ids) const {
    if (label_ids.empty()) return std::vector<records::types::Label>{};
    std::vector<batch::RequestPart> parts;
    parts.reserve(label_ids.size());
    for (const auto& id : label_ids) {
        // An empty id would read the whole listing instead of one label.
        if (id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
        parts.push_back({id, batch::label_path(id)});
    }
    const auto answered = QY_TRY(send_batch(parts));

    std::vector<records::types::Label> out;
    for (std::size_t i = 0; i < label_ids.size(); ++i) {
        const std::string& id = label_ids[i];
        // An answer may carry the id as it was sent or with "response-" before it, so INBOX
        // matches INBOX and response-INBOX.
        auto it = std::find_if(answered.begin(), answered.end(), [&](const batch::BatchPart& p) {
            return p.content_id == id || p.content_id == "response-" + id;
        });
        // Without a matching content id, the part at the same position is taken. Only when the
        // reply is also too short for that does the read fail.
        const batch::BatchPart* part = nullptr;
        if (it != answered.end()) part = &*it;
        else if (i < answered.size()) part = &answered[i];
        else return std::unexpected(GmailError::invalid("batch missing label " + id));

        if (part->status == 404) continue;
        if (part->status >= 200 && part->status <= 299) {
            auto label = records::types::Label::from_json(part->body);
            if (!label)
                return std::unexpected(GmailError::invalid("batch json for label " + id + ": " + label.error().text()));
            out.push_back(std::move(*label));
            continue;
        }
        // Parts run and fail one by one: this one is read again by itself,
        // when its status may pass on a retry, and fails only itself.
        const bool retry = part->status == 401 || (part->status >= 500 && part->status <= 599);
        auto alone = retry ? get_label(id) : Result<records::types::Label>(std::unexpected(GmailError::from_http(part->status, part->body)));
        if (alone) {
            out.push_back(std::move(*alone));
            continue;
        }
        const GmailError& e = alone.error();
        if (e.is_not_found()) continue;
        // These failures are not particular to one label and would meet the next ones too, so the
        // whole read stops. Other kinds cost just this label.
        if (e.is_rate_limited() || e.is_offline() || e.kind() == GmailError::Kind::Auth) return std::unexpected(e);
        constexpr std::string_view kLogTarget = "larkspur_lib::core::gmail::client";
        LOG_WARN("label count read failed", {{"label_id", id}, {"error", GmailError::name(e.kind())}});
    }
    return out;
}

// Reads one label outside a batch, with its own token handling and retries through send.
// batch_get_labels falls back to it for a part answered 401 or 5xx.
[[nodiscard]] Result<records::types::Label> GmailClient::get_label(std::string_view label_id) const {
    if (label_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    const auto body = QY_TRY(send({.method = Method::Get,
                                   .url = url("labels/" + encode_path_segment(label_id)),
                                   .cost = quota::kLabelsGet.units}));
    auto label = records::types::Label::from_json(body);
    if (!label) return std::unexpected(GmailError::invalid(label.error().text()));
    return std::move(*label);
}

// Takes the listing as the base and lays the unread count and colour from the single-label reads
// over it. The order and number of labels stay those of the listing, and a label without a read
// keeps its listed values.
[[nodiscard]] Result<std::vector<records::types::Label>> GmailClient::list_labels_with_counts() const {
    auto listing = QY_TRY(list_labels());
    if (listing.empty()) return std::unexpected(GmailError::invalid("Gmail returned an empty label snapshot"));

    std::vector<records::types::Label> read;
    // Steps by the batch limit: 120 labels are read in groups that start at 0, 50 and 100, the
    // last one holding 20.
    for (std::size_t start = 0; start < listing.size(); start += batch::kMaxParts) {
        std::vector<std::string> group;
        for (std::size_t i = start; i < std::min(listing.size(), start + batch::kMaxParts); ++i)
            group.push_back(listing[i].id);
        auto labels = batch_get_labels(group);
        if (!labels) {
            // A 404 for a single label is skipped inside batch_get_labels, so not-found here
            // concerns the batch request itself. The plain listing is returned then, without the
            // counts from groups already read.
            if (labels.error().is_not_found()) return listing;
            return std::unexpected(std::move(labels.error()));
        }
        for (auto& l : *labels) read.push_back(std::move(l));
    }

    std::map<std::string, records::types::Label> by_id;
    for (auto& l : read) by_id.insert_or_assign(l.id, std::move(l));
    for (auto& listed : listing) {
        auto it = by_id.find(listed.id);
        if (it == by_id.end()) continue;
        listed.messages_unread = it->second.messages_unread;
        // A read without a colour leaves the listed colour alone, whereas the unread count is
        // taken over as it is.
        if (it->second.color) listed.color = std::move(it->second.color);
        by_id.erase(it);
    }
    return listing;
}

}  // namespace core::gmail::client
