// Mailbox model, MIME payload trees and routes of the fake Gmail API.
#include "fake_google/gmail.h"

#include "fake_google/gmail_api.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/mime/text_decode.h"
#include "core/text.h"
#include "support/xorshift.h"

namespace test::fake_google {

using Json = nlohmann::json;

// One stored mail. The payload tree, snippet, text and attachments are derived from raw by
// PartBuilder when the mail is added or restored. The flags below do not touch that tree: they
// change the copy that message_json() puts into an answer, or whether a search finds the mail.
struct FakeGmail::Message {
    std::string id, thread_id;
    // Label ids, not names, in the order they were applied.
    std::vector<std::string> labels;
    std::string raw;
    // Milliseconds since 1970. It orders the messages of a thread and the threads of a listing.
    std::int64_t internal_date = 0;
    // The mailbox's history counter at this message's last recorded change.
    std::uint64_t history_id = 0;
    std::string snippet;
    std::vector<std::pair<std::string, std::string>> headers;
    Json payload;
    std::map<std::string, std::string> attachments;  // id -> decoded bytes
    std::string message_id_header;
    std::string text;  // decoded text parts, for search
    bool omit_text_data = false;
    bool embed_attachment_data = false;
    std::optional<std::string> embed_only;  // the one attachment embedded, by file name
    bool unindexed = false;                 // searches miss it (hide_from_search)
    bool raw_replaced = false;
    std::optional<std::string> raw_member;  // when replaced; none: left out
    bool trashed_from_inbox = false;        // untrash puts it back
    // Rebuilding from this number gives the attachments the same ids as before. restore() and
    // expand_attached_messages() depend on that.
    std::uint64_t built_serial = 0;         // the serial its parts were numbered from
};

// The whole state of one account. It is read and changed with FakeGmail's mutex_ held, and
// mailbox_locked() creates it at first use.
struct FakeGmail::Mailbox {
    struct Label {
        std::string id, name, type;
        std::optional<LabelColor> color;
    };
    // One entry of the change log that history.list answers from. Ids come from the mailbox's
    // history counter, so the log is in ascending order.
    struct History {
        std::uint64_t id;
        std::string kind;  // messageAdded, messageDeleted, labelAdded, labelRemoved
        std::string message_id, thread_id;
        // history.list compares its labelId filter with these, so a record is found by the labels
        // the message had once the change was done.
        std::vector<std::string> message_labels;  // after the change
        std::vector<std::string> changed;         // labelAdded / labelRemoved
        std::optional<Json> raw;                  // a record served as given
    };
    std::string account;
    std::vector<Label> labels;
    // Ids are zero-padded hexadecimal serials of one width, so the map's order is the order in
    // which the messages were added.
    std::map<std::string, Message> messages;
    // Thread id -> the ids of its messages, kept with `messages`: a thread's
    // messages are found without a walk over the whole mailbox.
    std::map<std::string, std::set<std::string>> thread_members;
    // The draft id stays the same when a draft is updated, while the message id behind it changes
    // with each new version.
    std::map<std::string, std::string> drafts;  // draft id -> message id
    // Oldest first; drafts.list walks it backwards. Each id here must also be a key of `drafts`,
    // because the listing looks it up with at().
    std::vector<std::string> draft_order;
    std::vector<std::string> sent;
    std::map<std::string, std::size_t> sends_by_message_id;  // "<>" trimmed
    std::uint64_t history = 1000;
    // The oldest start id history.list still accepts. A smaller one is answered with 404, an equal
    // one is served.
    std::uint64_t first_history = 1000;
    std::vector<History> log;
    // Per thread, the history record of its last message deletion: like
    // Gmail, a deletion moves the thread's history id.
    std::map<std::string, std::uint64_t> thread_deleted_at;
    // All units charged so far. Unlike window_units it does not shrink when a minute has passed.
    std::uint64_t quota = 0;
    // One counter numbers labels, messages, attachments, drafts and page tokens. It is saved with
    // the mailbox, so a restored one does not hand out an id twice.
    std::uint64_t serial = 0;
    // Stands in for the arrival time of mail whose Date header is absent or unreadable. It moves
    // on by one second with each added message, so such mail keeps its order.
    std::int64_t clock_ms = 1'700'000'000'000;
    int in_flight = 0, max_in_flight = 0;
    // Requests that were admitted while another request of the same account was in flight.
    std::uint64_t overlaps = 0;
    // In flight per caller (its bearer token), and requests that began
    // while another caller's request was in flight.
    std::map<std::string, int> in_flight_by_caller;
    std::uint64_t caller_overlaps = 0;
    // Issued page tokens: the method that issued each and the offset it stands for.
    std::map<std::string, std::pair<std::string, std::size_t>> page_tokens;
    std::optional<std::string> profile_history_id;  // overrides the counter in the profile
    std::size_t history_page_size = 100;
    // The last history page's historyId: outer none, the counter; inner
    // none, left out.
    std::optional<std::optional<std::string>> history_page_id;
    // Honest issues tokens for real pages. The other values make the last page name an empty token
    // or lead back to an earlier one, to test that a client stops.
    ListingToken listing_token = ListingToken::Honest;
    ListingToken history_token = ListingToken::Honest;
    std::string history_first_token;  // named by the latest first history page
    // The units of the last minute, oldest first, and their sum.
    std::deque<std::pair<core::SteadyTime, std::uint64_t>> window;
    std::uint64_t window_units = 0;
    std::uint64_t limit_refusals = 0;
};

// A resumable upload between its start and its last byte. handle() creates it with the already
// checked call, upload_step() fills it, and the result is kept so that repeated requests get the
// same answer without running the method again.
struct FakeGmail::UploadSession {
    std::string account;
    gmail_api::Call call;  // as it began, without its media
    QueryPairs query;
    // Unknown when the client gave no length at the start; then the final Content-Range sets it.
    std::optional<std::uint64_t> total;
    std::string data;  // received so far
    // How many bytes from the front are held. It stays valid after the data has been handed to the
    // method, when `data` itself is empty.
    std::uint64_t received = 0;
    std::optional<Outcome> result;  // once the method has run
    // Once set, later requests to the session are answered with 404.
    bool forgotten = false;
    UploadStats stats;
};

namespace {

// Seeded mail may hold bytes that are not UTF-8 (legacy charsets).
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

constexpr std::string_view kPrefix = "/gmail/v1/users/me/";

using core::text::ascii_lower;
using core::text::iequals_ascii;

std::string b64url(std::string_view data) {
    // EVP_EncodeBlock() writes a closing NUL after the padded text, hence the extra byte. Its
    // return value does not count that NUL, so the resize below drops it.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Standard or URL-safe Base64, padding optional, white space skipped.
std::optional<std::string> b64_decode(std::string_view in) {
    std::string clean;
    for (char c : in) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') clean.push_back(c);
        else if (c == '=' || std::isspace(static_cast<unsigned char>(c))) continue;
        else return std::nullopt;
    }
    // Padding is worked out anew from the characters that count: 4n + 2 of them need two "=", 4n +
    // 3 need one. A rest of one character cannot hold a byte, so that input is rejected.
    std::size_t pad = (4 - clean.size() % 4) % 4;
    if (pad == 3) return std::nullopt;
    clean.append(pad, '=');
    std::string out(clean.size() / 4 * 3, '\0');
    // EVP_DecodeBlock() counts the padding as zero bytes, so they are taken off again. "QQ"
    // becomes "QQ==", decodes to 3 bytes with a pad of 2, and leaves the single byte "A".
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Decodes quoted-printable leniently: an "=" that starts neither a soft line break nor two
// hexadecimal digits is kept as it stands.
std::string qp_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 1 < in.size() && (in[i + 1] == '\n' || in[i + 1] == '\r')) {
            // A soft line break vanishes together with its line end, one or two characters. The
            // loop's own increment takes care of the "=".
            i += (in[i + 1] == '\r' && i + 2 < in.size() && in[i + 2] == '\n') ? 2 : 1;
            continue;
        }
        if (i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back('=');
        }
    }
    return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Splits an entity into unfolded headers and its body.
std::pair<Headers, std::string_view> split_entity(std::string_view e) {
    // Names keep their case, and repeated headers stay separate and in order. The returned body is
    // a view into the argument, so the argument has to outlive it.
    Headers headers;
    std::size_t pos = 0;
    while (pos < e.size()) {
        std::size_t eol = e.find('\n', pos);
        if (eol == std::string_view::npos) eol = e.size();
        std::string_view line = e.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = eol + 1;
        // The first blank line ends the headers. When the input stops there without a line feed,
        // pos lies one past the end, and the comparison keeps substr() from throwing.
        if (line.empty()) return {std::move(headers), pos <= e.size() ? e.substr(pos) : std::string_view{}};
        // A line that begins with a blank continues the header before it. The fold becomes a
        // single space.
        if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            headers.back().second += " ";
            headers.back().second += std::string(line.substr(line.find_first_not_of(" \t")));
            continue;
        }
        auto colon = line.find(':');
        // A line without a colon is not a header and is passed over.
        if (colon == std::string_view::npos) continue;
        std::string value(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(" \t"));
        headers.emplace_back(std::string(line.substr(0, colon)), value);
    }
    return {std::move(headers), std::string_view{}};
}

// The first header of that name wins. A missing header and an empty one look the same to the
// caller.
std::string header_of(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (iequals_ascii(k, name)) return v;
    return {};
}

// A parameter of a structured header (boundary, name, filename).
std::string param_of(std::string_view value, std::string_view name) {
    // The search runs on a lower-case copy while the value is cut from the original, because
    // boundaries and file names keep their case.
    const std::string l = ascii_lower(value);
    const std::string key = ascii_lower(name) + "=";
    std::size_t at = 0;
    while ((at = l.find(key, at)) != std::string::npos) {
        // The name has to start the value or follow a separator. Without this, a search for "name"
        // would stop inside "filename=".
        if (at == 0 || l[at - 1] == ';' || l[at - 1] == ' ' || l[at - 1] == '\t') break;
        ++at;
    }
    if (at == std::string::npos) return {};
    std::string_view v = value.substr(at + key.size());
    // A quoted value runs to the next quote, or to the end when none closes it. A semicolon inside
    // the quotes is part of the value.
    if (!v.empty() && v[0] == '"') {
        auto end = v.find('"', 1);
        return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    auto end = v.find(';');
    std::string out(v.substr(0, end));
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

// Turns raw MIME text into the payload tree of the Gmail API. As it walks, it also fills the
// message's attachments, search text and snippet, and draws attachment ids from `serial`. The same
// text and the same starting serial therefore give the same tree.
struct PartBuilder {
    FakeGmail::Message& msg;
    std::uint64_t& serial;
    bool expand_attached = false;  // an attached message's parts become its part's children

    // Builds one part and, for a multipart, its children by recursion. The root has an empty id,
    // its children are "0", "1" and so on, and the first child of "1" is "1.0".
    Json build(std::string_view entity, const std::string& part_id) {
        auto [headers, body] = split_entity(entity);
        std::string ctype = header_of(headers, "Content-Type");
        std::string mime = ascii_lower(ctype.substr(0, ctype.find(';')));
        // For a type of blanks alone, find_last_not_of() gives npos, and npos + 1 is 0, so the
        // whole text is erased and the default below applies.
        mime.erase(mime.find_last_not_of(" \t") + 1);
        if (mime.empty()) mime = "text/plain";
        const std::string disposition = header_of(headers, "Content-Disposition");
        // The name in Content-Disposition comes first; the one in Content-Type is a fallback for
        // mail that names its file there.
        std::string filename = param_of(disposition, "filename");
        if (filename.empty()) filename = param_of(ctype, "name");

        Json part = {{"partId", part_id}, {"mimeType", mime}, {"filename", filename}};
        Json hs = Json::array();
        for (const auto& [k, v] : headers) hs.push_back({{"name", k}, {"value", v}});
        part["headers"] = hs;

        if (mime.starts_with("multipart/")) {
            const std::string boundary = param_of(ctype, "boundary");
            Json children = Json::array();
            if (!boundary.empty()) {
                const std::string delim = "--" + boundary;
                // Text before the first delimiter is the preamble and is skipped.
                std::size_t pos = body.find(delim);
                int index = 0;
                while (pos != std::string_view::npos) {
                    std::size_t start = body.find('\n', pos);
                    if (start == std::string_view::npos) break;
                    // The delimiter followed by "--" closes the multipart, so text after it makes
                    // no part.
                    if (body.substr(pos + delim.size(), 2) == "--") break;
                    ++start;
                    // A delimiter counts at the start of a line. The line feed before it belongs
                    // to the delimiter and is left out of the child.
                    std::size_t next = body.find("\n" + delim, start);
                    std::string_view child =
                        body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
                    const std::string id = part_id.empty() ? std::to_string(index) : part_id + "." + std::to_string(index);
                    children.push_back(build(child, id));
                    ++index;
                    // Steps over that line feed, so pos is on the delimiter again for the next
                    // round.
                    pos = next == std::string_view::npos ? next : next + 1;
                }
            }
            // A multipart has no data of its own. Without a boundary it also gets an empty list of
            // parts, as the body cannot be divided.
            part["body"] = {{"size", 0}};
            part["parts"] = children;
            return part;
        }

        const std::string cte = ascii_lower(header_of(headers, "Content-Transfer-Encoding"));
        std::string decoded;
        // Text that is not valid Base64 is kept undecoded, so a broken mail can still be stored
        // and served.
        if (cte.find("base64") != std::string::npos) decoded = b64_decode(body).value_or(std::string(body));
        else if (cte.find("quoted-printable") != std::string::npos) decoded = qp_decode(body);
        else decoded = std::string(body);

        // A text part with a file name counts as an attachment too: its bytes are fetched by id
        // and it adds nothing to the search text or the snippet.
        const bool attachment = !filename.empty() || ascii_lower(disposition).starts_with("attachment") ||
                                mime == "message/rfc822";
        if (attachment) {
            // The number is drawn before the parts of an attached message are built, so ids follow
            // the order of the walk, parent before child.
            std::string aid = "ANGjdJ" + std::to_string(++serial) + "_" + msg.id;
            msg.attachments[aid] = decoded;
            part["body"] = {{"attachmentId", aid}, {"size", decoded.size()}};
            if (expand_attached && mime == "message/rfc822")
                part["parts"] = Json::array({build(decoded, part_id.empty() ? "0" : part_id + ".0")});
        } else {
            if (mime.starts_with("text/")) msg.text += decoded + "\n";
            // The snippet comes from the first plain-text part that yields any text. Leading white
            // space is dropped, later runs shrink to one space, and copying stops at 120 bytes.
            if (mime == "text/plain" && msg.snippet.empty()) {
                std::string s;
                for (char c : decoded) {
                    if (std::isspace(static_cast<unsigned char>(c))) {
                        if (!s.empty() && s.back() != ' ') s.push_back(' ');
                    } else {
                        s.push_back(c);
                    }
                    if (s.size() >= 120) break;
                }
                msg.snippet = s;
            }
            // The size is that of the decoded bytes, not of the Base64 text beside it.
            part["body"] = {{"size", decoded.size()}, {"data", b64url(decoded)}};
        }
        return part;
    }
};

Json error_json(int status, std::string_view message, std::string_view reason, std::string_view state) {
    return gmail_api::error_body(status, message, reason, state);
}

// The error body for a status. A status without its own case gets the text of an internal error
// but keeps its number, so 502 is reported as 502.
Json error_for(int status) {
    switch (status) {
        case 400: return error_json(400, "Invalid argument", "invalidArgument", "INVALID_ARGUMENT");
        case 401:
            return error_json(401, "Request had invalid authentication credentials.", "authError", "UNAUTHENTICATED");
        case 404: return error_json(404, "Requested entity was not found.", "notFound", "NOT_FOUND");
        case 503: return error_json(503, "The service is currently unavailable.", "backendError", "UNAVAILABLE");
        default: return error_json(status, "Internal error encountered.", "backendError", "INTERNAL");
    }
}

// Quota units per method, Google's published table (Gmail API usage
// limits), written out here rather than taken from the client so that a
// client charging anything else shows in the tests.
std::uint64_t cost_of(std::string_view op) {
    static const std::map<std::string_view, std::uint64_t> kCosts = {
        {"profile", 1},        {"labels.list", 1},      {"labels.get", 1},
        {"threads.list", 10},  {"threads.get", 10},     {"threads.modify", 10},
        {"threads.trash", 10}, {"threads.untrash", 10}, {"history.list", 2},
        {"messages.get", 5},   {"messages.send", 100},  {"messages.attachments.get", 5},
        {"drafts.list", 5},    {"drafts.get", 5},       {"drafts.create", 10},
        {"drafts.update", 15}, {"drafts.delete", 10},   {"drafts.send", 100},
    };
    // An operation missing from the table costs nothing: admit() then leaves the minute's units
    // alone, while the limit on concurrent requests still applies.
    auto it = kCosts.find(op);
    return it == kCosts.end() ? 0 : it->second;
}

// Decodes %XX and leaves a malformed escape as it is. A plus stands for a space in a query but for
// itself in a path, so the caller says which applies.
std::string pct_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Keeps order and repeated names, which labelIds and metadataHeaders need. "a=1&&b" gives a with
// "1" and b with an empty value; the empty item between the two is skipped.
QueryPairs parse_query(std::string_view q) {
    QueryPairs out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        out.emplace_back(pct_decode(item.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string() : pct_decode(item.substr(eq + 1), true));
    }
    return out;
}

using gmail_api::all;
using gmail_api::first;

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A Message-ID as Gmail's rfc822msgid: compares it: "<" and ">" trimmed,
// either one alone too.
std::string_view bare_message_id(std::string_view id) {
    id = core::text::trim_ascii(id);
    if (id.starts_with('<')) id.remove_prefix(1);
    if (id.ends_with('>')) id.remove_suffix(1);
    return id;
}

// The hooks of one list that match the operation, copied so they run
// without the fake's lock.
std::vector<FakeGmail::RequestHook> matching_hooks(
    const std::vector<std::pair<std::string, FakeGmail::RequestHook>>& hooks, const std::string& operation) {
    std::vector<FakeGmail::RequestHook> out;
    // A hook registered with an empty operation matches all of them.
    for (const auto& [op, hook] : hooks)
        if (op.empty() || op == operation) out.push_back(hook);
    return out;
}

// Shuts the server side of the request's connection, so the client sees it
// end without (more of) an answer.
void drop_connection(const httplib::Request& req) {
    // The request carries the connection's ports but not its descriptor, so the open descriptors
    // are searched for the socket with those ports.
    for (int fd = 3; fd < 65536; ++fd) {
        // sockaddr_in6 is large enough for an IPv4 address too; the family decides how the port is
        // read.
        sockaddr_in6 local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        auto port = [](const sockaddr_in6& a) {
            return a.sin6_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                            : ntohs(a.sin6_port);
        };
        // Both ports have to match. Other connections share the server's local port, and a client
        // socket in this same process has the two ports the other way round.
        if (port(local) == req.local_port && port(peer) == req.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// Drops "data" from the bodies of text parts that are not attachments.
void strip_text_data(Json& part) {
    // Only the data goes; the size stays, so a client can see that text was left out.
    const std::string mime = part.value("mimeType", "");
    if (mime.starts_with("text/") && part.contains("body") && !part["body"].contains("attachmentId"))
        part["body"].erase("data");
    if (part.contains("parts"))
        for (auto& child : part["parts"]) strip_text_data(child);
}

// Replaces attachment ids by the bytes they stand for (only in the part
// named `only`, when given).
void embed_data(Json& part, const std::map<std::string, std::string>& attachments,
                const std::optional<std::string>& only) {
    if (part.contains("body") && part["body"].contains("attachmentId") &&
        (!only || part.value("filename", "") == *only)) {
        // The payload and the attachment map are filled by the same PartBuilder run, so the id is
        // present in the map.
        const std::string& bytes = attachments.at(part["body"]["attachmentId"].get<std::string>());
        part["body"] = {{"size", bytes.size()}, {"data", b64url(bytes)}};
    }
    if (part.contains("parts"))
        for (auto& child : part["parts"]) embed_data(child, attachments, only);
}

// The part named `filename` with an attachment body, depth first.
Json* attachment_part(Json& part, const std::string& filename) {
    if (part.value("filename", "") == filename && part.contains("body") && part["body"].contains("attachmentId"))
        return &part;
    if (part.contains("parts"))
        for (auto& child : part["parts"])
            if (Json* hit = attachment_part(child, filename)) return hit;
    return nullptr;
}

}  // namespace

// Whether a test is running is remembered here, because the destructor should report a failure
// only for a fake that was built inside a test.
FakeGmail::FakeGmail(TokenCheck check)
    : check_(std::move(check)),
      clock_(&core::system_clock()),
      in_test_(::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {}

FakeGmail::~FakeGmail() {
    // Turns limit refusals that no test announced through expect_limit_refusals() into a failure,
    // so a client that goes over the limits is noticed even when its retries succeed.
    if (in_test_ && unexpected_limit_refusals_ > 0)
        ADD_FAILURE() << "the fake Gmail refused " << unexpected_limit_refusals_
                      << " request(s) for Google's per-user rate or concurrency limit";
}

void FakeGmail::stop() {
    {
        // The flag is set under the lock that the waiting requests use, so none can miss it
        // between testing the flag and going to sleep. Slow and stalled answers then end at once.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
}

// Registers one handler for the five methods. Routes registered earlier on the same server go
// first, so this can serve as a catch-all.
void on_every_method(httplib::Server& server, const std::string& pattern,
                     std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    server.Get(pattern, handler);
    server.Post(pattern, handler);
    server.Put(pattern, handler);
    server.Patch(pattern, handler);
    server.Delete(pattern, handler);
}

// Connects the fake to a server: resumable chunks go to upload_step(), and everything else under
// the API and upload prefixes goes to handle().
void FakeGmail::mount(httplib::Server& server) {
    // A chunk sent to a session URI is read as it arrives, so that a fault
    // can cut it at a byte; other uploads with a body are read whole.
    server.Put(std::string(gmail_api::kUploadPrefix) + ".*",
               [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   // Wraps httplib's reader in the fake's own type, so upload_step() can take a
                   // streamed body through a plain pointer.
                   const BodyReader read = [&reader](std::function<bool(const char*, std::size_t)> take) {
                       return reader([&take](const char* data, std::size_t n) { return take(data, n); });
                   };
                   if (req.has_param("upload_id")) return upload_step(req, res, &read);
                   // Without an upload_id this is a method called with its media in the same
                   // request. The body is gathered first, since handle() expects it complete.
                   httplib::Request whole = req;
                   read([&whole](const char* data, std::size_t n) {
                       whole.body.append(data, n);
                       return true;
                   });
                   handle(whole, res, true);
               });
    for (const bool upload : {false, true})
        on_every_method(server, std::string(upload ? gmail_api::kUploadPrefix : gmail_api::kApiPrefix) + ".*",
                        [this, upload](const httplib::Request& req, httplib::Response& res) { handle(req, res, upload); });
}

void FakeGmail::inject_upload(UploadFault fault) {
    std::lock_guard lock(mutex_);
    upload_faults_.push_back(fault);
}

std::vector<UploadStats> FakeGmail::uploads(const std::string& account) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, UploadStats>> found;
    // Ids end in a running number. They are sorted by its value, because as text "fake-upload-10"
    // would come before "fake-upload-9".
    for (const auto& [id, session] : uploads_)
        if (session->account == account)
            found.emplace_back(std::strtoull(id.c_str() + id.rfind('-') + 1, nullptr, 10), session->stats);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UploadStats> out;
    for (auto& [serial, stats] : found) out.push_back(std::move(stats));
    return out;
}

// Null goes back to the system clock. The clock drives the minute's quota window, so a test clock
// can let units expire without waiting; it must outlive its use here.
void FakeGmail::set_clock(const core::Clock* clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock ? clock : &core::system_clock();
}
// The limits hold for each account by itself and apply from the next request on. Units charged
// earlier in the minute still count.
void FakeGmail::set_user_limits(std::uint64_t units_per_minute, int concurrent) {
    std::lock_guard lock(mutex_);
    units_per_minute_ = units_per_minute;
    concurrent_ = concurrent;
}
// With refusals expected, note_limit_refusal() records nothing and the destructor reports no
// failure. Mailbox counters go on either way.
void FakeGmail::expect_limit_refusals(bool expected) {
    std::lock_guard lock(mutex_);
    limit_refusals_expected_ = expected;
}
std::uint64_t FakeGmail::limit_refusals(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_.find(account);
    return it == boxes_.end() ? 0 : it->second->limit_refusals;
}

namespace {

// "2026-05-10T12:34:56.789Z", as Google writes the time to retry.
std::string rfc3339(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char out[96];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return out;
}

}  // namespace

// Decides whether a request may run under the account's limits and, if so, counts it in. Each
// admission needs a matching leave() with the same caller. A refusal charges no units and leaves
// the in-flight counts as they were.
std::optional<gmail_api::Refusal> FakeGmail::admit(const std::string& account, const std::string& caller,
                                                   std::uint64_t units) {
    std::lock_guard lock(mutex_);
    Mailbox& box = mailbox_locked(account);
    const auto now = clock_->steady_now();
    // The window slides: a charge leaves it exactly one minute after it was made.
    while (!box.window.empty() && now - box.window.front().first >= std::chrono::minutes(1)) {
        box.window_units -= box.window.front().second;
        box.window.pop_front();
    }
    if (box.in_flight >= concurrent_) {
        ++box.limit_refusals;
        return gmail_api::Refusal{429, "Too many concurrent requests for user.", "rateLimitExceeded",
                                  "RESOURCE_EXHAUSTED"};
    }
    // A request of zero units, such as an upload chunk, skips this test and is held back by the
    // concurrency limit alone.
    if (units > 0 && box.window_units + units > units_per_minute_) {
        // The time at which enough of the minute's units have left it.
        std::uint64_t left = box.window_units;
        core::SteadyTime at = now;
        // Drops the oldest charges one by one until the request would fit. With a limit of 100,
        // charges of 60 at 0 s and 30 at 10 s, and 30 wanted: 120 is too much, without the 60 it
        // is 60, so the time named is 60 s.
        for (const auto& [t, u] : box.window) {
            if (left + units <= units_per_minute_) break;
            left -= u;
            at = t + std::chrono::minutes(1);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
        ++box.limit_refusals;
        return gmail_api::Refusal{403, "User-rate limit exceeded.  Retry after " + rfc3339(clock_->now_ms() + wait),
                                  "userRateLimitExceeded", "PERMISSION_DENIED"};
    }
    // Tested before this request is counted, so it means that another one was already running.
    if (box.in_flight > 0) ++box.overlaps;
    box.max_in_flight = std::max(box.max_in_flight, ++box.in_flight);
    // in_flight now includes this request. If it exceeds the caller's own count, some other caller
    // is running too: a second request of the same token gives 2 against 2 and is no overlap,
    // while a new token gives 2 against 1.
    if (box.in_flight > ++box.in_flight_by_caller[caller]) ++box.caller_overlaps;
    box.quota += units;
    if (units > 0) {
        box.window.emplace_back(now, units);
        box.window_units += units;
    }
    return std::nullopt;
}

// Takes back what admit() counted. The charged units stay in the window until their minute is
// over.
void FakeGmail::leave(const std::string& account, const std::string& caller) {
    std::lock_guard lock(mutex_);
    auto& box = *boxes_[account];
    --box.in_flight;
    // Callers at zero are erased, since each token and each upload session is a caller of its own
    // and the map would keep growing.
    if (--box.in_flight_by_caller[caller] == 0) box.in_flight_by_caller.erase(caller);
}

// Keeps account of refusals that the test did not ask for: in the counter behind the destructor's
// failure, in refusals(), and in a tally file when the environment names one.
void FakeGmail::note_limit_refusal(const GmailRequest& entry, const gmail_api::Refusal& r) {
    bool expected = false;
    {
        // The lock covers the counters only and is released before the file is written.
        std::lock_guard lock(mutex_);
        expected = limit_refusals_expected_;
        if (!expected) {
            ++unexpected_limit_refusals_;
            GmailRequest refused = entry;
            refused.status = r.code;
            refused.refusal = r.message;
            refused_.push_back(std::move(refused));
        }
    }
    if (expected) return;
    // The suite's tally: one line per refusal, from every process.
    if (const char* tally = std::getenv("QUILLORY_FAKE_TALLY"); tally && *tally) {
        std::string who = "fake_google";
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
            who = std::string(info->test_suite_name()) + "." + info->name();
        const std::string line = who + " " + entry.operation + " " + std::to_string(r.code) + " " + r.reason + "\n";
        // Opened for appending and written as one whole line, since several test processes add to
        // the same file.
        if (FILE* f = std::fopen(tally, "a")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }
}

// The caller holds mutex_. An account is created at first mention, with Gmail's system labels,
// whose id and name are the same. The const readers use find() instead, so asking about an unknown
// account does not create it.
FakeGmail::Mailbox& FakeGmail::mailbox_locked(const std::string& account) {
    auto& slot = boxes_[account];
    if (!slot) {
        slot = std::make_unique<Mailbox>();
        slot->account = account;
        for (const char* id : {"INBOX", "SENT", "DRAFT", "TRASH", "SPAM", "UNREAD", "STARRED", "IMPORTANT",
                               "CATEGORY_PERSONAL", "CATEGORY_SOCIAL", "CATEGORY_PROMOTIONS", "CATEGORY_UPDATES",
                               "CATEGORY_FORUMS"})
            slot->labels.push_back({id, id, "system", std::nullopt});
    }
    return *slot;
}

// The name is not checked against existing ones. The change log has no record kind for labels
// themselves, so the history does not move.
std::string FakeGmail::add_label(const std::string& account, const std::string& name,
                                 std::optional<LabelColor> color) {
    std::lock_guard lock(mutex_);
    auto& box = mailbox_locked(account);
    std::string id = "Label_" + std::to_string(++box.serial);
    box.labels.push_back({id, name, "user", std::move(color)});
    return id;
}

void FakeGmail::set_label_color(const std::string& account, const std::string& id, std::optional<LabelColor> color) {
    std::lock_guard lock(mutex_);
    for (auto& l : mailbox_locked(account).labels)
        if (l.id == id) l.color = std::move(color);
}

// Messages that carry the label keep its id; the label just stops being listed and can no longer
// be added through threads.modify.
void FakeGmail::remove_label(const std::string& account, const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(mailbox_locked(account).labels, [&](const auto& l) { return l.id == id; });
}

// Stores a mail and logs it as added; the caller holds mutex_. A given thread id is used as it is.
// With by_references and no thread id, the mail joins a thread that its headers refer to, and
// otherwise it starts its own.
std::string FakeGmail::add_message_locked(Mailbox& box, const std::string& rfc822, std::vector<std::string> labels,
                                          std::optional<std::string> thread_id, bool by_references) {
    char buf[32];
    // Three fixed characters and thirteen hexadecimal digits: serial 10 gives "18c000000000000a".
    // The zeros make the text order equal to the numeric order.
    std::snprintf(buf, sizeof buf, "18c%013llx", static_cast<unsigned long long>(++box.serial));
    Message m;
    m.id = buf;
    m.raw = rfc822;
    m.labels = std::move(labels);
    auto [headers, body] = split_entity(rfc822);
    m.headers = headers;
    m.message_id_header = header_of(headers, "Message-ID");
    const std::string date = header_of(headers, "Date");
    // curl_getdate() returns -1 for a date it cannot read, which is treated like a missing header.
    const time_t t = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
    box.clock_ms += 1000;
    m.internal_date = t > 0 ? std::int64_t{t} * 1000 : box.clock_ms;
    // Has to be noted before the builder runs, as the builder moves the serial on with each
    // attachment.
    m.built_serial = box.serial;
    PartBuilder builder{m, box.serial};
    m.payload = builder.build(rfc822, "");
    const std::string refs = header_of(headers, "In-Reply-To") + " " + header_of(headers, "References");
    if (!thread_id && by_references && refs.find_first_not_of(" \t\r\n") != std::string::npos) {
        // The stored Message-ID is looked for as text inside the two headers. The loop does not
        // stop at a hit, so when several threads are named, the message added last decides.
        for (const auto& [id, other] : box.messages)
            if (!other.message_id_header.empty() && refs.find(other.message_id_header) != std::string::npos)
                thread_id = other.thread_id;
    }
    // The first message of a thread lends the thread its id.
    m.thread_id = thread_id.value_or(m.id);
    m.history_id = ++box.history;
    box.log.push_back({m.history_id, "messageAdded", m.id, m.thread_id, m.labels, {}, {}});
    // The id is copied because the message is moved into the map two lines below.
    std::string id = m.id;
    box.thread_members[m.thread_id].insert(id);
    box.messages.emplace(id, std::move(m));
    return id;
}

// Saves what restore() needs to bring the mailbox back. Parsed parts are left out, as they can be
// rebuilt from raw; the change log, limits, page tokens and test overrides are not kept. An
// unknown account gives an empty object.
Json FakeGmail::state(const std::string& account) const {
    std::lock_guard lock(mutex_);
    Json j = Json::object();
    auto it = boxes_.find(account);
    if (it == boxes_.end()) return j;
    const Mailbox& box = *it->second;
    j["serial"] = box.serial;
    j["history"] = box.history;
    j["clock"] = box.clock_ms;
    j["labels"] = Json::array();
    for (const auto& l : box.labels) {
        Json label = {{"id", l.id}, {"name", l.name}, {"type", l.type}};
        if (l.color) label["color"] = {l.color->text, l.color->background};
        j["labels"].push_back(label);
    }
    j["drafts"] = Json::array();
    // Written as pairs in listing order, since a JSON object would sort them by draft id.
    for (const auto& d : box.draft_order)
        if (auto m = box.drafts.find(d); m != box.drafts.end()) j["drafts"].push_back({d, m->second});
    j["sent"] = box.sent;
    j["sends"] = box.sends_by_message_id;
    j["messages"] = Json::array();
    for (const auto& [id, m] : box.messages)
        j["messages"].push_back({{"id", id},
                                 {"thread", m.thread_id},
                                 {"labels", m.labels},
                                 {"raw", b64url(m.raw)},
                                 {"date", m.internal_date},
                                 {"history", m.history_id},
                                 {"built", m.built_serial},
                                 {"trashed_from_inbox", m.trashed_from_inbox}});
    return j;
}

// Replaces the account's mailbox by a saved one. The new box is filled aside and put in place at
// the very end, so a state that is incomplete or of the wrong types returns false and leaves the
// old mailbox as it was.
bool FakeGmail::restore(const std::string& account, const Json& j) {
    try {
        std::lock_guard lock(mutex_);
        auto box = std::make_unique<Mailbox>();
        box->account = account;
        box->serial = j.at("serial").get<std::uint64_t>();
        box->history = j.at("history").get<std::uint64_t>();
        // The history before this run is gone: older start ids answer 404.
        box->first_history = box->history;
        box->clock_ms = j.at("clock").get<std::int64_t>();
        for (const auto& l : j.at("labels")) {
            std::optional<LabelColor> color;
            if (l.contains("color")) color = LabelColor{l["color"][0].get<std::string>(), l["color"][1].get<std::string>()};
            box->labels.push_back({l.at("id").get<std::string>(), l.at("name").get<std::string>(),
                                   l.at("type").get<std::string>(), std::move(color)});
        }
        for (const auto& d : j.at("drafts")) {
            box->drafts[d[0].get<std::string>()] = d[1].get<std::string>();
            box->draft_order.push_back(d[0].get<std::string>());
        }
        box->sent = j.at("sent").get<std::vector<std::string>>();
        for (const auto& e : j.at("messages")) {
            Message m;
            m.id = e.at("id").get<std::string>();
            auto raw = b64_decode(e.at("raw").get<std::string>());
            if (!raw) return false;
            m.raw = std::move(*raw);
            m.labels = e.at("labels").get<std::vector<std::string>>();
            auto [headers, body] = split_entity(m.raw);
            m.headers = headers;
            m.message_id_header = header_of(headers, "Message-ID");
            m.internal_date = e.at("date").get<std::int64_t>();
            m.built_serial = e.at("built").get<std::uint64_t>();
            // A copy, because the mailbox's own serial was restored above and already lies past
            // these numbers.
            std::uint64_t serial = m.built_serial;  // the same part and attachment ids as before
            PartBuilder builder{m, serial};
            m.payload = builder.build(m.raw, "");
            m.thread_id = e.at("thread").get<std::string>();
            m.history_id = e.at("history").get<std::uint64_t>();
            // Read with a default, so a state saved without this member can still be loaded.
            m.trashed_from_inbox = e.value("trashed_from_inbox", false);
            const std::string id = m.id;
            box->thread_members[m.thread_id].insert(id);
            box->messages.emplace(id, std::move(m));
        }
        box->sends_by_message_id = j.at("sends").get<std::map<std::string, std::size_t>>();
        boxes_[account] = std::move(box);
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// Adds mail as if it had arrived. Without a thread id it is threaded by its references alone; the
// stricter rule of joins_thread() is for mail sent through the API.
std::string FakeGmail::add_message(const std::string& account, const std::string& rfc822,
                                   std::vector<std::string> labels, std::optional<std::string> thread_id) {
    std::lock_guard lock(mutex_);
    return add_message_locked(mailbox_locked(account), rfc822, std::move(labels), std::move(thread_id), true);
}

std::string FakeGmail::add_draft(const std::string& account, const std::string& rfc822) {
    std::lock_guard lock(mutex_);
    Mailbox& box = mailbox_locked(account);
    const auto id = add_message_locked(box, rfc822, {"DRAFT"}, std::nullopt, true);
    // Numbered after the message and its attachments, from the same serial.
    std::string draft = "r-" + std::to_string(1000000 + ++box.serial);
    box.drafts[draft] = id;
    box.draft_order.push_back(draft);
    return draft;
}

std::size_t FakeGmail::seed_from_dir(const std::string& account, const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // A directory that cannot be opened sets ec and yields no entries, so the result is 0 and
    // nothing is thrown.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".eml") files.push_back(e.path());
    // The order in which a directory is read is not defined. Sorting gives the same message ids
    // and threads on each run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // A "<name>.labels" file beside the message names its labels, one a
        // line; without one it arrives in the inbox, unread.
        std::vector<std::string> labels{"INBOX", "UNREAD"};
        auto side = f;
        side.replace_extension(".labels");
        if (std::ifstream names(side); names) {
            labels.clear();
            for (std::string line; std::getline(names, line);) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
                if (!line.empty()) labels.push_back(line);
            }
        }
        add_message(account, ss.str(), std::move(labels));
    }
    return files.size();
}

// Makes threads of small mails whose text depends only on their numbers. They carry no Date
// header, so their dates come from the mailbox clock and grow by one second each.
void FakeGmail::generate(const std::string& account, std::size_t threads, std::size_t per_thread) {
    for (std::size_t t = 0; t < threads; ++t) {
        std::optional<std::string> thread;
        for (std::size_t i = 0; i < per_thread; ++i) {
            std::string mail = "From: Sender " + std::to_string(t) + " <sender" + std::to_string(t) +
                               "@example.org>\r\nTo: " + account + "\r\nSubject: Thread " + std::to_string(t) +
                               "\r\nMessage-ID: <gen-" + std::to_string(t) + "-" + std::to_string(i) +
                               "@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nMessage " +
                               std::to_string(i) + " of thread " + std::to_string(t) + ".\r\n";
            std::string id = add_message(account, mail, {"INBOX", "UNREAD"}, thread);
            // The mails have no reference headers, so the thread id of the first one has to be
            // passed to the rest.
            if (!thread) thread = id;
        }
    }
}

std::vector<std::string> FakeGmail::thread_ids(const std::string& account) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto it = boxes_.find(account);
    if (it == boxes_.end()) return out;
    // Views into the stored messages, which the lock keeps in place meanwhile. A thread is listed
    // where its earliest added message stands.
    std::set<std::string_view> seen;
    for (const auto& [id, m] : it->second->messages)
        if (seen.insert(m.thread_id).second) out.push_back(m.thread_id);
    return out;
}
std::vector<std::string> FakeGmail::message_ids(const std::string& account) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    if (auto it = boxes_.find(account); it != boxes_.end())
        for (const auto& [id, m] : it->second->messages) out.push_back(id);
    return out;
}
// Tells a message that does not exist (no value) from one without labels (an empty list).
std::optional<std::vector<std::string>> FakeGmail::message_labels(const std::string& account,
                                                                  const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_.find(account);
    if (it == boxes_.end()) return std::nullopt;
    auto m = it->second->messages.find(id);
    if (m == it->second->messages.end()) return std::nullopt;
    return m->second.labels;
}

// Defines a locked reader for one figure of a mailbox. The expression sees the mailbox as `box`;
// an unknown account gives zero.
#define FAKE_GMAIL_STAT(name, type, expr)                  \
    type FakeGmail::name(const std::string& account) const { \
        std::lock_guard lock(mutex_);                      \
        auto it = boxes_.find(account);                    \
        if (it == boxes_.end()) return type{};             \
        const Mailbox& box = *it->second;                  \
        return static_cast<type>(expr);                    \
    }
FAKE_GMAIL_STAT(sent_count, std::size_t, box.sent.size())
FAKE_GMAIL_STAT(draft_count, std::size_t, box.drafts.size())
FAKE_GMAIL_STAT(history_id, std::uint64_t, box.history)
FAKE_GMAIL_STAT(quota_used, std::uint64_t, box.quota)
FAKE_GMAIL_STAT(max_in_flight, int, box.max_in_flight)
FAKE_GMAIL_STAT(overlaps, std::uint64_t, box.overlaps)
FAKE_GMAIL_STAT(caller_overlaps, std::uint64_t, box.caller_overlaps)
#undef FAKE_GMAIL_STAT

std::size_t FakeGmail::sends_with_message_id(const std::string& account, std::string_view message_id) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_.find(account);
    if (it == boxes_.end()) return 0;
    // The id is trimmed in the same way as when the send was counted, so it can be passed with or
    // without its angle brackets.
    auto n = it->second->sends_by_message_id.find(std::string(bare_message_id(message_id)));
    return n == it->second->sends_by_message_id.end() ? 0 : n->second;
}

// The message stays in plain lists and can be fetched by id; query_matches() skips it for a query
// that has any words. An unknown id throws.
void FakeGmail::hide_from_search(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).messages.at(message_id).unindexed = true;
}

// These hooks run once the request is admitted and before a fault is drawn, so a hook can still
// inject a fault for that very request.
void FakeGmail::on_request(std::string operation, RequestHook hook) {
    std::lock_guard lock(mutex_);
    hooks_.emplace_back(std::move(operation), std::move(hook));
}

// These hooks run after the method has been carried out and before the answer is given, so they
// see the changed mailbox.
void FakeGmail::on_applied(std::string operation, RequestHook hook) {
    std::lock_guard lock(mutex_);
    applied_hooks_.emplace_back(std::move(operation), std::move(hook));
}

void FakeGmail::clear_request_hooks() {
    std::lock_guard lock(mutex_);
    hooks_.clear();
    applied_hooks_.clear();
}

// Called without the fake's lock, so a hook may block or call back in.
void FakeGmail::run_request_hooks(const GmailRequest& request) {
    std::vector<RequestHook> matching;
    {
        std::lock_guard lock(mutex_);
        matching = matching_hooks(hooks_, request.operation);
    }
    for (const auto& hook : matching) hook(request);
}

void FakeGmail::run_applied_hooks(const GmailRequest& request) {
    std::vector<RequestHook> matching;
    {
        std::lock_guard lock(mutex_);
        matching = matching_hooks(applied_hooks_, request.operation);
    }
    for (const auto& hook : matching) hook(request);
}

void FakeGmail::omit_text_data(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).messages.at(message_id).omit_text_data = true;
}

// Without a file name all attachments are sent inside the message; with one, just those of that
// name. attachments.get still serves them by id.
void FakeGmail::embed_attachment_data(const std::string& account, const std::string& message_id,
                                      std::optional<std::string> filename) {
    std::lock_guard lock(mutex_);
    Message& m = mailbox_locked(account).messages.at(message_id);
    m.embed_attachment_data = true;
    m.embed_only = std::move(filename);
}

// Parses the stored mail again, this time with the parts of attached messages in the tree.
// Attachments inside them draw ids as well, so attachments that come later in the mail can get
// other ids than before.
void FakeGmail::expand_attached_messages(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mutex_);
    Message& m = mailbox_locked(account).messages.at(message_id);
    // Cleared first, because the builder appends to the text and fills the snippet only while it
    // is empty.
    m.attachments.clear();
    m.text.clear();
    m.snippet.clear();
    std::uint64_t serial = m.built_serial;
    PartBuilder builder{m, serial, true};
    m.payload = builder.build(m.raw, "");
}

// Two members are needed to tell apart "not replaced" and "replaced by nothing", where the answer
// has no raw member at all.
void FakeGmail::set_raw_member(const std::string& account, const std::string& message_id,
                               std::optional<std::string> member) {
    std::lock_guard lock(mutex_);
    Message& m = mailbox_locked(account).messages.at(message_id);
    m.raw_replaced = true;
    m.raw_member = std::move(member);
}

// Changes the size named in the payload, while attachments.get goes on reporting the true one. A
// name that matches no attachment changes nothing.
void FakeGmail::set_declared_size(const std::string& account, const std::string& message_id,
                                  const std::string& filename, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    Json* part = attachment_part(mailbox_locked(account).messages.at(message_id).payload, filename);
    if (part) (*part)["body"]["size"] = size;
}

void FakeGmail::inject(GmailFault spec) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(spec));
}
// Faults that were drawn at random for an account stay on; clear_random_faults() ends those.
void FakeGmail::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    upload_faults_.clear();
}
// How long the Slow and StallAfterApply faults hold a request, unless stop() comes first.
void FakeGmail::set_slow_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    slow_delay_ = delay;
}
// An upper bound on top of the client's maxResults, so several pages can be had from few drafts.
// Zero means no bound.
void FakeGmail::set_drafts_page_size(std::size_t drafts) {
    std::lock_guard lock(mutex_);
    drafts_page_size_ = drafts;
}
void FakeGmail::set_json_body_limit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    json_body_limit_ = bytes;
}
std::vector<GmailRequest> FakeGmail::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}
std::vector<GmailRequest> FakeGmail::refusals() const {
    std::lock_guard lock(mutex_);
    return refused_;
}
// Counts padded error answers that have not been read to the end or dropped yet, so a test can see
// whether the client lets go of a large body.
int FakeGmail::open_answers() const {
    std::lock_guard lock(mutex_);
    return open_answers_;
}
std::size_t FakeGmail::count(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const GmailRequest& r) { return r.operation == operation; }));
}
// Empties the list of requests and that of refusals. Quota, overlap counts and the faults still to
// come are kept.
void FakeGmail::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
    refused_.clear();
}

void FakeGmail::set_profile_history_id(const std::string& account, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).profile_history_id = std::move(text);
}

void FakeGmail::set_random_faults(const std::string& account, std::uint64_t seed, double p,
                                  std::vector<GmailFault> kinds) {
    std::lock_guard lock(mutex_);
    // A xorshift generator that starts at zero yields nothing but zeros, so seed 0 is replaced by
    // a fixed one. Setting the faults again also starts the count of faults met from zero.
    random_.insert_or_assign(account, RandomFaults{seed ? seed : 0x9e3779b97f4a7c15ULL, p, std::move(kinds)});
}

void FakeGmail::clear_random_faults(const std::string& account) {
    std::lock_guard lock(mutex_);
    random_.erase(account);
}

std::uint64_t FakeGmail::random_faults_met(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = random_.find(account);
    return it == random_.end() ? 0 : it->second.met;
}

// Picks the fault for one request, if any. Injected faults are tried in order and the first that
// matches decides; a random one is drawn only when none matched.
std::optional<GmailFault> FakeGmail::take_fault(const std::string& account, const std::string& operation,
                                                    const std::vector<std::string>& segments) {
    std::lock_guard lock(mutex_);
    auto draw = [&]() -> std::optional<GmailFault> {
        auto r = random_.find(account);
        if (r == random_.end() || r->second.kinds.empty()) return std::nullopt;
        // The generator's state is stored back after the draw, so a seed gives the same sequence
        // of faults for the same sequence of requests.
        test::Xorshift rng{r->second.state};
        const bool hit = rng.chance(r->second.p);
        std::optional<GmailFault> f;
        if (hit) f = rng.pick(r->second.kinds);
        r->second.state = rng.s;
        if (f) ++r->second.met;
        return f;
    };
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->operation.empty() && it->operation != operation) continue;
        // A target matches when it equals one of the path's segments, such as a message or thread
        // id.
        if (!it->target.empty() && !has(segments, it->target)) continue;
        // A fault that is still skipping uses up the request: it passes unharmed, and neither a
        // later fault nor a random draw gets a turn. With skip 2 the third match is the first to
        // fail.
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        GmailFault f = *it;
        // The copy is made first because erasing ends the entry. An entry whose times is 0 at the
        // start is not counted down and stays until it is cleared.
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return f;
    }
    return draw();
}

namespace {

using Msg = FakeGmail::Message;
using Box = FakeGmail::Mailbox;

// Builds the answer for one message. The formats raw, metadata and minimal are handled by name,
// and other values get the full payload. The history id and the date are written as strings, as
// the Gmail API does with 64-bit numbers.
Json message_json(const Msg& m, std::string_view format, const std::vector<std::string>& wanted) {
    Json j = {{"id", m.id},
              {"threadId", m.thread_id},
              {"labelIds", m.labels},
              {"snippet", m.snippet},
              {"historyId", std::to_string(m.history_id)},
              {"internalDate", std::to_string(m.internal_date)},
              {"sizeEstimate", m.raw.size()}};
    if (format == "raw") {
        if (!m.raw_replaced) j["raw"] = b64url(m.raw);
        else if (m.raw_member) j["raw"] = *m.raw_member;
    } else if (format == "metadata") {
        Json hs = Json::array();
        for (const auto& h : m.payload["headers"]) {
            const std::string name = h["name"];
            // An empty list of wanted names means all headers.
            if (wanted.empty() || std::any_of(wanted.begin(), wanted.end(),
                                              [&](const std::string& w) { return iequals_ascii(w, name); }))
                hs.push_back(h);
        }
        j["payload"] = {{"partId", ""}, {"mimeType", m.payload["mimeType"]}, {"filename", ""}, {"headers", hs},
                        {"body", {{"size", 0}}}};
    } else if (format != "minimal") {
        // A copy, so the two changes below do not reach the stored tree.
        j["payload"] = m.payload;
        // Text is stripped before attachments are embedded. The other way round, an embedded text
        // attachment would have lost its id and would be stripped as if it were body text.
        if (m.omit_text_data) strip_text_data(j["payload"]);
        if (m.embed_attachment_data) embed_data(j["payload"], m.attachments, m.embed_only);
    }
    return j;
}

// A search may name a label by id or by display name, in either case without regard to ASCII case.
bool label_matches(const Box& box, const std::string& id, std::string_view want) {
    if (iequals_ascii(id, want)) return true;
    for (const auto& l : box.labels)
        if (l.id == id && iequals_ascii(l.name, want)) return true;
    return false;
}

// Tests one word of a search. Known prefixes look at labels or at one header; a word without a
// known prefix is looked for in subject, sender, recipient and text, as a plain part of them.
bool term_matches(const Box& box, const Msg& m, const std::string& term) {
    auto header = [&](std::string_view n) { return ascii_lower(header_of(m.headers, n)); };
    auto contains = [](const std::string& hay, const std::string& needle) {
        return hay.find(needle) != std::string::npos;
    };
    const std::string t = ascii_lower(term);
    if (t == "is:unread") return has(m.labels, "UNREAD");
    if (t == "is:read") return !has(m.labels, "UNREAD");
    if (t == "is:starred") return has(m.labels, "STARRED");
    for (std::string_view p : {"in:", "label:"})
        if (t.starts_with(p)) {
            // Taken from the original word, since label names may hold letters that ASCII
            // lower-casing does not treat; the comparison ignores ASCII case itself.
            const std::string want = term.substr(p.size());
            if (iequals_ascii(want, "anywhere")) return true;
            return std::any_of(m.labels.begin(), m.labels.end(),
                               [&](const std::string& id) { return label_matches(box, id, want); });
        }
    if (t.starts_with("from:")) return contains(header("From"), t.substr(5));
    if (t.starts_with("to:")) return contains(header("To") + " " + header("Cc"), t.substr(3));
    if (t.starts_with("subject:")) return contains(header("Subject"), t.substr(8));
    if (t.starts_with("rfc822msgid:")) {
        // Twelve is the length of "rfc822msgid:". Message-IDs are compared exactly, so the
        // original word is used and not its lower-case copy.
        const auto want = bare_message_id(std::string_view(term).substr(12));
        // An empty id matches nothing; otherwise it would find the mails that have no Message-ID.
        return !want.empty() && bare_message_id(m.message_id_header) == want;
    }
    return contains(header("Subject") + " " + header("From") + " " + header("To") + " " + ascii_lower(m.text), t);
}

// All words must match. Words are split at white space, so a quoted phrase is not kept together,
// and an empty query matches everything, including mail hidden from search.
bool query_matches(const Box& box, const Msg& m, const std::string& q) {
    if (m.unindexed && q.find_first_not_of(' ') != std::string::npos) return false;
    std::istringstream words(q);
    std::string w;
    while (words >> w)
        if (!term_matches(box, m, w)) return false;
    return true;
}

// The messages of a thread, oldest first, with the id deciding between equal dates. The pointers
// lead into the mailbox and are good until one of those messages is deleted. An unknown thread
// gives an empty list.
std::vector<const Msg*> thread_messages(const Box& box, const std::string& thread) {
    std::vector<const Msg*> out;
    if (auto t = box.thread_members.find(thread); t != box.thread_members.end())
        for (const auto& id : t->second) out.push_back(&box.messages.at(id));
    std::sort(out.begin(), out.end(), [](const Msg* a, const Msg* b) {
        return a->internal_date != b->internal_date ? a->internal_date < b->internal_date : a->id < b->id;
    });
    return out;
}

Json thread_json(const Box& box, const std::string& thread, std::string_view format,
                 const std::vector<std::string>& wanted) {
    Json msgs = Json::array();
    // A thread's history id is the highest of its messages' ids and of its last deletion. Without
    // the deletion it could go backwards when the most recently changed message is removed.
    std::uint64_t hid = 0;
    if (auto d = box.thread_deleted_at.find(thread); d != box.thread_deleted_at.end()) hid = d->second;
    for (const Msg* m : thread_messages(box, thread)) {
        msgs.push_back(message_json(*m, format, wanted));
        hid = std::max(hid, m->history_id);
    }
    return {{"id", thread}, {"historyId", std::to_string(hid)}, {"messages", msgs}};
}

bool label_exists(const Box& box, const std::string& id) {
    return std::any_of(box.labels.begin(), box.labels.end(), [&](const auto& l) { return l.id == id; });
}

// Applies a label change to one message and records it in the history.
void change_labels(Box& box, Msg& m, const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    // Only real changes are gathered. Adding a label that is there or removing one that is not
    // leaves no record and does not move the history.
    std::vector<std::string> added, removed;
    for (const auto& l : add)
        if (!has(m.labels, l)) {
            m.labels.push_back(l);
            added.push_back(l);
        }
    for (const auto& l : remove)
        if (auto it = std::find(m.labels.begin(), m.labels.end(), l); it != m.labels.end()) {
            m.labels.erase(it);
            removed.push_back(l);
        }
    // Additions and removals get a record each, and the message ends up with the later id. Moving
    // an inbox mail to the trash at history 1000 logs labelAdded as 1001 and labelRemoved as 1002;
    // both list the labels as they are after the two changes.
    if (!added.empty()) {
        m.history_id = ++box.history;
        box.log.push_back({m.history_id, "labelAdded", m.id, m.thread_id, m.labels, added, {}});
    }
    if (!removed.empty()) {
        m.history_id = ++box.history;
        box.log.push_back({m.history_id, "labelRemoved", m.id, m.thread_id, m.labels, removed, {}});
    }
}

// Removes a message from the mailbox, its thread and, with the last message, the thread itself. An
// unknown id does nothing. The drafts table is left to the caller.
void delete_message(Box& box, const std::string& id) {
    auto it = box.messages.find(id);
    if (it == box.messages.end()) return;
    // Logged while the message still exists, because the record copies its thread and labels.
    box.log.push_back({++box.history, "messageDeleted", id, it->second.thread_id, it->second.labels, {}, {}});
    box.thread_deleted_at[it->second.thread_id] = box.history;
    if (auto t = box.thread_members.find(it->second.thread_id); t != box.thread_members.end()) {
        t->second.erase(id);
        if (t->second.empty()) box.thread_members.erase(t);
    }
    box.messages.erase(it);
}

}  // namespace

// The same JSON that threads.get gives, without a request: nothing is logged, charged or subject
// to faults.
std::optional<Json> FakeGmail::thread_resource(const std::string& account, const std::string& thread_id,
                                               std::string_view format,
                                               const std::vector<std::string>& metadata_headers) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_.find(account);
    if (it == boxes_.end() || !it->second->thread_members.contains(thread_id)) return std::nullopt;
    return thread_json(*it->second, thread_id, format, metadata_headers);
}

// Start ids below this one are answered with 404, as when the history has expired. The log itself
// is not shortened.
void FakeGmail::set_history_retained_from(const std::string& account, std::uint64_t first_id) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).first_history = first_id;
}

void FakeGmail::set_history_page_size(const std::string& account, std::size_t records) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).history_page_size = records;
}

void FakeGmail::override_history_page_id(const std::string& account, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    // Assigning even an empty text sets the outer optional, which means "leave the member out".
    // Going back to the true counter takes restore_history_page_id().
    mailbox_locked(account).history_page_id = std::move(text);
}

void FakeGmail::restore_history_page_id(const std::string& account) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).history_page_id.reset();
}

// Puts a record of any shape into the log, for a client that has to cope with unusual ones. Its
// "id" is overwritten with the next history id, and history.list returns it without applying the
// type or label filters.
std::uint64_t FakeGmail::append_history_record(const std::string& account, nlohmann::json record) {
    std::lock_guard lock(mutex_);
    Mailbox& box = mailbox_locked(account);
    const std::uint64_t id = ++box.history;
    record["id"] = std::to_string(id);
    box.log.push_back({id, "raw", "", "", {}, {}, std::move(record)});
    return id;
}

// A change made outside the client's requests, recorded in the history like one made through the
// API. The label ids are not checked against the mailbox's labels.
void FakeGmail::relabel_message(const std::string& account, const std::string& message_id,
                                const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    std::lock_guard lock(mutex_);
    Mailbox& box = mailbox_locked(account);
    change_labels(box, box.messages.at(message_id), add, remove);
}

void FakeGmail::delete_message(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mutex_);
    // The namespace is needed: inside this member, the bare name would mean the member itself.
    fake_google::delete_message(mailbox_locked(account), message_id);
}

void FakeGmail::set_listing_token(const std::string& account, ListingToken token) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).listing_token = token;
}

void FakeGmail::set_history_token(const std::string& account, ListingToken token) {
    std::lock_guard lock(mutex_);
    mailbox_locked(account).history_token = token;
}

namespace {
// A request's log entry: its method, path and query.
GmailRequest entry_of(const httplib::Request& req, bool upload) {
    // The path is kept undecoded here; handle() splits it first and decodes the pieces afterwards.
    GmailRequest entry;
    entry.method = req.method;
    entry.upload = upload;
    const auto qpos = req.target.find('?');
    entry.raw_path = req.target.substr(0, qpos);
    if (qpos != std::string::npos) entry.query = parse_query(std::string_view(req.target).substr(qpos + 1));
    return entry;
}
}  // namespace

// Serves one API request. In order: the path is recognised, the request logged, the token and the
// call checked, the limits applied, the hooks run and a fault drawn. Then the method runs or an
// upload session begins, and the faults that strike after the change are applied to the answer.
void FakeGmail::handle(const httplib::Request& req, httplib::Response& res, bool upload) {
    if (upload && req.has_param("upload_id")) return upload_step(req, res, nullptr);
    const std::string_view prefix = upload ? gmail_api::kUploadPrefix : gmail_api::kApiPrefix;
    GmailRequest entry = entry_of(req, upload);
    entry.body = req.body;
    std::string_view rest = std::string_view(entry.raw_path).substr(prefix.size());
    while (true) {
        auto slash = rest.find('/');
        // Decoded after splitting, so an encoded slash inside an id does not divide it.
        entry.segments.push_back(pct_decode(rest.substr(0, slash), false));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (!entry.segments.empty() && entry.segments.back().empty() && entry.segments.size() > 1)
        entry.segments.pop_back();  // a trailing slash: the collection itself
    gmail_api::Request in{req.method, upload, entry.segments, entry.query, req.get_header_value("Content-Type"),
                          req.body};
    if (req.has_header("X-Upload-Content-Type")) in.upload_content_type = req.get_header_value("X-Upload-Content-Type");
    if (req.has_header("X-Upload-Content-Length"))
        in.upload_content_length = req.get_header_value("X-Upload-Content-Length");
    entry.operation = gmail_api::operation_of(in);

    auto reply = [&](int status, const Json& j) {
        res.status = status;
        res.set_content(dump(j), "application/json; charset=UTF-8");
    };

    const std::string auth = req.get_header_value("Authorization");
    std::optional<std::string> account;
    if (auth.starts_with("Bearer ")) account = check_(auth.substr(7));
    // The whole header stands for the caller, so requests with different tokens of one account
    // count as different callers.
    const std::string caller = auth;
    if (account) entry.account = *account;
    std::size_t json_limit = 0;
    {
        std::lock_guard lock(mutex_);
        // Logged before anything is refused, so requests() and count() include requests that
        // failed.
        log_.push_back(entry);
        json_limit = json_body_limit_;
    }
    // Takes mutex_ itself, so it must not be called while the lock is held.
    auto note_refusal = [&](int status, std::string message) {
        GmailRequest refused = entry;
        refused.status = status;
        refused.refusal = std::move(message);
        std::lock_guard lock(mutex_);
        refused_.push_back(std::move(refused));
    };
    auto refuse = [&](const gmail_api::Refusal& r) {
        note_refusal(r.code, r.message);
        reply(r.code, r.body());
    };
    // An unknown path is refused before the token is looked at. A bad token gets 401 without an
    // entry in refusals(), since an expired token is ordinary and not a malformed request.
    if (entry.operation.empty()) return refuse(gmail_api::not_found());
    if (!account) return reply(401, error_for(401));
    auto call = gmail_api::check(in, json_limit);
    if (!call) return refuse(call.error());

    // The per-user limits, overlap detection and quota, per account.
    if (auto limited = admit(*account, caller, cost_of(entry.operation))) {
        note_limit_refusal(entry, *limited);
        return reply(limited->code, limited->body());
    }
    // Left before the answer is written, so a caller that has its answer
    // and lets the next one in is never counted as still running.
    const InFlight in_flight{this, *account, caller};

    // The request already counts as in flight here. A hook that blocks therefore keeps it so,
    // which lets a test arrange overlapping requests.
    run_request_hooks(entry);
    const auto fault = take_fault(*account, entry.operation, entry.segments);
    // An error answer, padded to the fault's size when it has one: a padded
    // body is streamed, and the answer stays open until the client has read
    // or dropped it.
    auto error_reply = [&](int status, const Json& j) {
        if (!fault || fault->body_bytes == 0) return reply(status, j);
        // Shared, because the answer is written after this function has returned.
        auto text = std::make_shared<std::string>(dump(j));
        // At least the text's own length, so a small size in the fault cannot cut the JSON short.
        const std::size_t total = std::max(fault->body_bytes, text->size());
        {
            // Balanced by the releaser at the end of this call, which httplib runs when the answer
            // is finished or the connection is gone.
            std::lock_guard lock(mutex_);
            ++open_answers_;
        }
        res.status = status;
        res.set_content_provider(
            total, "application/json; charset=UTF-8",
            [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // A piece starts as spaces, and the part that overlaps the text is copied over
                // them. The JSON comes first, then blanks up to the total, in pieces of at most 64
                // KiB.
                std::string chunk(std::min<std::size_t>(length, 64 * 1024), ' ');
                for (std::size_t i = 0; i < chunk.size() && offset + i < text->size(); ++i) chunk[i] = (*text)[offset + i];
                return sink.write(chunk.data(), chunk.size());
            },
            [this](bool) {
                std::lock_guard lock(mutex_);
                --open_answers_;
            });
    };
    if (fault) {
        auto with_retry_after = [&] {
            if (fault->retry_after) res.set_header("Retry-After", *fault->retry_after);
        };
        // The faults that return here strike before the method runs, so the mailbox is unchanged.
        // Kinds that strike after it reach the default case and are looked at again further down.
        switch (fault->fault) {
            case GmailFault::Unauthorized: return error_reply(401, error_for(401));
            case GmailFault::RateLimited:
                with_retry_after();
                return error_reply(429, error_json(429,
                                                   fault->message.empty()
                                                       ? "Resource has been exhausted (e.g. check quota)."
                                                       : fault->message,
                                                   "rateLimitExceeded", "RESOURCE_EXHAUSTED"));
            case GmailFault::QuotaForbidden:
                with_retry_after();
                return error_reply(403, error_json(403,
                                                   fault->message.empty() ? "User-rate limit exceeded." : fault->message,
                                                   fault->reason, "PERMISSION_DENIED"));
            case GmailFault::ServerError: {
                with_retry_after();
                const int status = fault->status ? fault->status : 500;
                return error_reply(status, error_for(status));
            }
            case GmailFault::BadRequest: return error_reply(400, error_for(400));
            case GmailFault::NotFound: return error_reply(404, error_for(404));
            case GmailFault::DropBeforeApply:
                drop_connection(req);
                // The connection is already shut; this only gives the server a complete response
                // to finish with.
                return reply(500, error_for(500));
            case GmailFault::Slow: {
                std::unique_lock lock(mutex_);
                // Waiting gives the lock up, so other requests go on meanwhile. Afterwards the
                // request is carried out as usual.
                stop_cv_.wait_for(lock, slow_delay_, [this] { return stopping_; });
                break;
            }
            default: break;
        }
    }

    // The method itself does not run yet. The call was checked and charged above, and the session
    // keeps it until the last byte has come.
    if (call->resumable) {
        // The session the media goes to, named as Google names it.
        std::string id;
        {
            std::lock_guard lock(mutex_);
            id = "fake-upload-" + std::to_string(++upload_serial_);
            auto session = std::make_unique<UploadSession>();
            session->account = *account;
            session->call = *call;
            session->query = entry.query;
            session->total = call->upload_length;
            session->stats.operation = call->operation;
            session->stats.total = call->upload_length;
            uploads_[id] = std::move(session);
        }
        res.status = 200;
        // Built from the Host header the client sent, so the upload goes back to the same address.
        // The session id in the query leads later requests to upload_step().
        res.set_header("Location",
                       "http://" + req.get_header_value("Host") + entry.raw_path + "?uploadType=resumable&upload_id=" + id);
        return;
    }

    Outcome out;
    {
        std::lock_guard lock(mutex_);
        // Runs under the lock from start to end, so no other request sees a half-made change.
        out = dispatch(mailbox_locked(*account), *call, entry.query);
    }
    // Noted after the lock is released, as note_refusal() takes it again. The hooks below run for
    // a refused method too.
    if (out.refusal) note_refusal(out.status, *out.refusal);
    run_applied_hooks(entry);

    // From here on the change has been made and the client is told otherwise. A client that simply
    // repeats a send would show up as a second message.
    if (fault && fault->fault == GmailFault::ServerErrorAfterApply) {
        const int status = fault->status ? fault->status : 500;
        return error_reply(status, error_for(status));
    }
    if (fault && fault->fault == GmailFault::StallAfterApply) {
        // The client gives up waiting; the change stays.
        std::unique_lock lock(mutex_);
        // The wait ends after the slow delay or at stop(), and the normal answer follows for a
        // client that is still there.
        stop_cv_.wait_for(lock, slow_delay_, [this] { return stopping_; });
    }
    if (fault && fault->fault == GmailFault::DropAfterApply) {
        drop_connection(req);
        return reply(500, error_for(500));
    }
    if (fault && fault->fault == GmailFault::DropMidBody) {
        res.status = 200;
        // Announces more bytes than will come and then breaks off after four of them, so the
        // client sees an incomplete body behind a 200.
        res.set_content_provider(out.body.size() + 1000, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("{\"id", 4);
                                     return false;  // abandons the connection mid-body
                                 });
        return;
    }
    // Applies to successful answers only; an error keeps its own body.
    if (fault && fault->fault == GmailFault::UndecodableBody && out.status / 100 == 2) {
        res.status = 200;
        res.set_content("<html><body>upstream proxy</body></html>", "text/html");
        return;
    }
    res.status = out.status;
    if (out.status == 204) return;
    res.set_content(out.body, "application/json; charset=UTF-8");
}

// Serves the requests to a session URI: status queries and chunks. With `read` the body is taken
// from the connection as it arrives, without it the body is already in the request. The last chunk
// runs the method and stores its result in the session.
void FakeGmail::upload_step(const httplib::Request& req, httplib::Response& res, const BodyReader* read) {
    GmailRequest entry = entry_of(req, true);
    entry.operation = "upload";
    entry.content_range = req.get_header_value("Content-Range");
    const std::string id = req.get_param_value("upload_id");
    // Used after the lock is released. The session is held by a unique_ptr and nothing here
    // removes one, so the pointer stays good while the map grows.
    UploadSession* session = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (auto it = uploads_.find(id); it != uploads_.end()) session = it->second.get();
        if (session) {
            entry.account = session->account;
            entry.session_of = session->call.operation;
        }
        log_.push_back(entry);
    }
    auto reply = [&](int status, const Json& j) {
        res.status = status;
        res.set_content(dump(j), "application/json; charset=UTF-8");
    };
    // Reads the body to its end and throws it away, so that an early answer does not meet a client
    // that is still sending.
    auto drain = [&] {
        if (read) (*read)([](const char*, std::size_t) { return true; });
    };
    auto refuse = [&](int status, std::string message) {
        drain();
        GmailRequest refused = entry;
        refused.status = status;
        refused.refusal = message;
        {
            std::lock_guard lock(mutex_);
            refused_.push_back(std::move(refused));
        }
        reply(status, gmail_api::error_body(status, message, status == 404 ? "notFound" : "badRequest",
                                            status == 404 ? "NOT_FOUND" : "INVALID_ARGUMENT"));
    };
    // The session URI itself is the credential here: no Authorization header is looked at.
    if (!session || req.method != "PUT") return refuse(404, "Not Found");

    // Each session is a caller of its own. Chunks cost no units, because the method's price was
    // charged when the session began.
    const std::string caller = "upload:" + id;
    if (auto limited = admit(session->account, caller, 0)) {
        drain();
        note_limit_refusal(entry, *limited);
        return reply(limited->code, limited->body());
    }
    const InFlight in_flight{this, session->account, caller};

    // "bytes */N" asks for the status; "bytes F-L/N" carries bytes F to L.
    static const std::regex kRange(R"(bytes (\*|([0-9]+)-([0-9]+))/([0-9]+))");
    std::smatch m;
    // Group 1 is "*" or the range, 2 and 3 are its first and last byte, and 4 is the total.
    if (!std::regex_match(entry.content_range, m, kRange)) return refuse(400, "Failed to parse Content-Range header.");
    const std::uint64_t total = std::stoull(m[4].str());
    const bool status_query = m[1].str() == "*";
    // Finds a fault of the given kind and uses it up. For DropAt its offset must lie in the given
    // range; the other kinds ignore the range. A fault whose times starts at 0 is not used up.
    auto take_upload_fault = [&](UploadFault::Kind kind, std::uint64_t from, std::uint64_t to) -> bool {
        // Caller holds mutex_.
        for (auto it = upload_faults_.begin(); it != upload_faults_.end(); ++it) {
            if (it->kind != kind) continue;
            if (kind == UploadFault::Kind::DropAt && (it->offset < from || it->offset > to)) continue;
            if (it->times > 0 && --it->times == 0) upload_faults_.erase(it);
            return true;
        }
        return false;
    };
    // With 262144 bytes held this is "bytes=0-262143". With none held the header is left out,
    // which tells the client to start at byte 0.
    auto range_header = [&] {
        if (session->received > 0) res.set_header("Range", "bytes=0-" + std::to_string(session->received - 1));
    };
    auto answer_result = [&] {
        res.status = session->result->status;
        if (res.status != 204) res.set_content(session->result->body, "application/json; charset=UTF-8");
    };
    {
        std::lock_guard lock(mutex_);
        if (status_query) ++session->stats.status_queries;
        else ++session->stats.chunks;
        if (status_query && take_upload_fault(UploadFault::Kind::ForgetSession, 0, 0)) session->forgotten = true;
    }
    // The mark stays with the session, so after one forgotten status query all its later requests
    // get 404 and the client has to begin a new upload.
    if (session->forgotten) {
        drain();
        return reply(404, error_for(404));
    }
    // A session that began without a length accepts the total given here.
    if (session->total && *session->total != total)
        return refuse(400, "Content-Range total " + std::to_string(total) + " differs from the upload's length " +
                               std::to_string(*session->total));

    if (status_query) {
        bool dropped = false;
        {
            std::lock_guard lock(mutex_);
            dropped = take_upload_fault(UploadFault::Kind::DropStatusQuery, 0, 0);
        }
        if (dropped) {
            drop_connection(req);
            return reply(500, error_for(500));
        }
        // A client that lost the final answer learns the result this way, without sending the
        // bytes again.
        if (session->result) return answer_result();
        // 308 means that the upload is incomplete; the Range header says how far it got.
        res.status = 308;
        range_header();
        return;
    }

    const std::uint64_t first = std::stoull(m[2].str());
    const std::uint64_t last = std::stoull(m[3].str());
    // The upload is already complete, so a repeated last chunk gets the stored answer and the
    // method does not run twice.
    if (session->result) {
        drain();
        return answer_result();
    }
    if (last < first || last >= total) return refuse(400, "Invalid Content-Range: " + entry.content_range);
    // A gap is refused, while a chunk that begins before the end of the held bytes is allowed.
    // That happens when a client sends again, and the part already held is skipped below.
    if (first > session->received)
        return refuse(400, "Invalid request. According to the Content-Range header, the upload offset is " +
                               std::to_string(first) + " byte(s), which exceeds already uploaded size of " +
                               std::to_string(session->received) + " byte(s).");
    const std::uint64_t length = last - first + 1;
    // A chunk must be a multiple of 256 KiB unless it reaches the end of the upload: of 300000
    // bytes, the first 262144 make one chunk and the last 37856 another.
    if (last + 1 != total && length % gmail_api::kUploadGranule != 0)
        return refuse(400, "Invalid request. The number of bytes uploaded is required to be a multiple of 262144, "
                           "except for the final request. The received request contained " +
                               std::to_string(length) + " bytes.");

    bool ignored = false;
    {
        std::lock_guard lock(mutex_);
        ignored = take_upload_fault(UploadFault::Kind::IgnoreChunk, 0, 0);
    }
    if (ignored) {
        // The bytes are read and counted but not kept, so the 308 below names the same range as
        // before and the client has to send them again.
        std::uint64_t arrived = 0;
        if (read) (*read)([&arrived](const char*, std::size_t n) { return (arrived += n), true; });
        else arrived = req.body.size();
        std::lock_guard lock(mutex_);
        session->stats.body_bytes += arrived;
        res.status = 308;
        range_header();
        return;
    }

    std::optional<std::uint64_t> cut_after;
    {
        std::lock_guard lock(mutex_);
        // The fault's offset counts from the start of the upload and cut_after from the start of
        // this chunk: offset 150 in a chunk of bytes 100 to 199 gives 50.
        for (const auto& f : upload_faults_)
            if (f.kind == UploadFault::Kind::DropAt && f.offset >= first && f.offset <= last) cut_after = f.offset - first;
        if (cut_after) take_upload_fault(UploadFault::Kind::DropAt, first + *cut_after, first + *cut_after);
    }
    std::string got;
    bool cut = false;
    const auto take = [&](const char* data, std::size_t n) {
        // Keeps the bytes up to the cut and stops the reader. With 30 bytes held, 40 arriving and
        // a cut after 50, the first 20 of them are taken.
        if (cut_after && got.size() + n >= *cut_after) {
            got.append(data, *cut_after - got.size());
            cut = true;
            return false;
        }
        got.append(data, n);
        return true;
    };
    if (read) (*read)(take);
    else take(req.body.data(), req.body.size());

    // Held to the end, so storing the bytes, running the method and keeping the result are one
    // step. The helpers that lock for themselves, such as refuse(), must not be called from here
    // on; refusals are added to the list directly.
    std::lock_guard keep(mutex_);
    session->stats.body_bytes += got.size();
    const std::uint64_t end = first + got.size();
    // After a cut only whole granules are kept: with 300000 bytes arrived the session holds
    // 262144, so the client has to ask for the range instead of trusting what it sent.
    const std::uint64_t kept = cut ? end / gmail_api::kUploadGranule * gmail_api::kUploadGranule : end;
    if (kept > session->received) {
        // Skips what the session already has. With first 0, 262144 bytes held and 524288 arrived,
        // the second half is appended. The check for a gap above keeps the offset from going below
        // zero.
        session->data.append(got, session->received - first, kept - session->received);
        session->received = kept;
    }
    if (cut) {
        drop_connection(req);
        return reply(500, error_for(500));
    }
    // The body was shorter or longer than its header claimed.
    if (got.size() != length) {
        GmailRequest refused = entry;
        refused.status = 400;
        refused.refusal = "the body's length differs from its Content-Range";
        refused_.push_back(std::move(refused));
        return reply(400, error_for(400));
    }
    if (session->received < total) {
        res.status = 308;
        range_header();
        return;
    }

    // Complete: the method runs on the message, once.
    session->total = total;
    session->stats.complete = true;
    // Moves the received bytes into the stored call. The session's string is cleared afterwards to
    // leave it in a known state; `received` goes on saying how much had come.
    auto call = gmail_api::complete_upload(session->call, std::move(session->data));
    session->data.clear();
    if (!call) {
        // The failure becomes the session's result, so asking again gives the same error.
        session->result = Outcome{call.error().code, dump(call.error().body()), call.error().message};
    } else {
        session->result = dispatch(mailbox_locked(session->account), *call, session->query);
    }
    if (session->result->refusal) {
        GmailRequest refused = entry;
        refused.status = session->result->status;
        refused.refusal = *session->result->refusal;
        refused_.push_back(std::move(refused));
    }
    // The result is stored before the connection drops, so the message exists and a later status
    // query can find out.
    if (take_upload_fault(UploadFault::Kind::DropAfterComplete, 0, 0)) {
        drop_connection(req);
        return reply(500, error_for(500));
    }
    answer_result();
}

namespace {

// "Re: Re:  Fwd: Hello " -> "hello", encoded words decoded (a reply's
// "Re: =?UTF-8?B?...?=" joins "会議の件"): what Gmail compares when it
// decides whether a message belongs to a thread.
std::string thread_subject(std::string_view subject) {
    // Encoded words are decoded first, since a prefix or a difference in case can be hidden inside
    // them.
    std::string s = ascii_lower(core::mime::text_decode::decode_header_words(subject));
    std::string_view rest = core::text::trim_ascii(s);
    // Goes round until no prefix is left, so mixed ones such as "Re: Fwd: Re:" come off in any
    // order.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view p : {"re:", "fwd:", "fw:"})
            if (rest.starts_with(p)) {
                rest = core::text::trim_ascii(rest.substr(p.size()));
                stripped = true;
            }
    }
    return std::string(rest);
}

// Google's rule for a message or draft sent with a threadId: it joins the
// thread only when its References or In-Reply-To name a message of the
// thread and the Subjects match; otherwise it starts a thread of its own.
bool joins_thread(const Box& box, const std::string& rfc822, const std::string& thread) {
    auto [headers, body] = split_entity(rfc822);
    const std::string refs = header_of(headers, "In-Reply-To") + " " + header_of(headers, "References");
    const std::string subject = thread_subject(header_of(headers, "Subject"));
    // One and the same message has to meet both conditions. A thread without messages matches
    // nothing, so the caller starts a new thread.
    for (const Msg* m : thread_messages(box, thread))
        if (!m->message_id_header.empty() && refs.find(m->message_id_header) != std::string::npos &&
            thread_subject(header_of(m->headers, "Subject")) == subject)
            return true;
    return false;
}

}  // namespace

// Carries out one checked call on a mailbox and gives its status and body. The caller holds
// mutex_. Ids and required parameters were verified by gmail_api::check(), so they are used here
// without a test of their presence; what is refused depends on the mailbox's content.
FakeGmail::Outcome FakeGmail::dispatch(Mailbox& box, const gmail_api::Call& call, const QueryPairs& query) {
    const std::string& op = call.operation;
    const std::vector<std::string>& ids = call.ids;
    auto ok = [](const Json& j) { return Outcome{200, dump(j), std::nullopt}; };
    auto refuse = [](const gmail_api::Refusal& r) { return Outcome{r.code, dump(r.body()), r.message}; };
    auto missing = [&] { return refuse(gmail_api::not_found()); };
    const std::string format = ascii_lower(first(query, "format").value_or("full"));
    const std::vector<std::string> wanted = all(query, "metadataHeaders");

    // The page a list asks for: maxResults (default 100) from the offset its
    // pageToken stands for. A token is good only for the method that issued it.
    struct Page {
        std::size_t offset = 0, size = 100;
    };
    auto page_of = [&](std::size_t total) -> std::expected<Page, gmail_api::Refusal> {
        Page p;
        if (auto m = first(query, "maxResults")) p.size = std::strtoull(m->c_str(), nullptr, 10);
        if (auto t = first(query, "pageToken")) {
            auto it = box.page_tokens.find(*t);
            // A token from threads.list is refused by drafts.list, for example, even though it is
            // known.
            if (it == box.page_tokens.end() || it->second.first != op)
                return std::unexpected(gmail_api::invalid_argument("Invalid pageToken"));
            // The list may have shrunk since the token was issued. The offset is held to its
            // length, and the page is then empty.
            p.offset = std::min(it->second.second, total);
        }
        return p;
    };
    auto next_token = [&](std::size_t offset) {
        char buf[32];
        // The serial moves on with each token, so the client gets a new text each time and cannot
        // work out an offset from it. Tokens stay valid after use.
        std::snprintf(buf, sizeof buf, "%02x%08llx", static_cast<unsigned>(offset % 251),
                      static_cast<unsigned long long>(++box.serial * 2654435761ull));
        box.page_tokens[buf] = {op, offset};
        return std::string(buf);
    };

    if (op == "profile") {
        std::set<std::string> threads;
        for (const auto& [id, m] : box.messages) threads.insert(m.thread_id);
        return ok({{"emailAddress", box.account},
                   {"messagesTotal", box.messages.size()},
                   {"threadsTotal", threads.size()},
                   {"historyId", box.profile_history_id.value_or(std::to_string(box.history))}});
    }
    if (op == "labels.list" || op == "labels.get") {
        // Counting walks the whole mailbox, so it is done for labels.get alone; labels.list gives
        // just the names, types and colors.
        auto label_json = [&](const Mailbox::Label& l, bool counts) {
            Json j = {{"id", l.id}, {"name", l.name}, {"type", l.type}};
            if (l.color) j["color"] = {{"textColor", l.color->text}, {"backgroundColor", l.color->background}};
            if (!counts) return j;
            std::set<std::string> threads, unread_threads;
            std::uint64_t total = 0, unread = 0;
            for (const auto& [id, m] : box.messages) {
                if (!has(m.labels, l.id)) continue;
                ++total;
                threads.insert(m.thread_id);
                if (has(m.labels, "UNREAD")) {
                    ++unread;
                    unread_threads.insert(m.thread_id);
                }
            }
            j["messagesTotal"] = total;
            j["messagesUnread"] = unread;
            j["threadsTotal"] = threads.size();
            j["threadsUnread"] = unread_threads.size();
            return j;
        };
        if (op == "labels.get") {
            for (const auto& l : box.labels)
                if (l.id == ids[0]) return ok(label_json(l, true));
            return missing();
        }
        Json labels = Json::array();
        for (const auto& l : box.labels) labels.push_back(label_json(l, false));
        return ok({{"labels", labels}});
    }
    if (op == "threads.list") {
        const auto label_ids = all(query, "labelIds");
        // Spam and trash are left out unless the flag asks for them or one of the two labels is
        // requested.
        const bool spam_trash = ascii_lower(first(query, "includeSpamTrash").value_or("")) == "true" ||
                                has(label_ids, "SPAM") || has(label_ids, "TRASH");
        const std::string q = first(query, "q").value_or("");
        std::map<std::string, std::int64_t> latest;  // thread -> newest matching message
        for (const auto& [id, m] : box.messages) {
            if (!spam_trash && (has(m.labels, "SPAM") || has(m.labels, "TRASH"))) continue;
            // A single message has to carry all the labels and match the query. Two messages of a
            // thread that meet one condition each do not bring the thread into the list.
            if (!std::all_of(label_ids.begin(), label_ids.end(), [&](const auto& l) { return has(m.labels, l); }))
                continue;
            if (!query_matches(box, m, q)) continue;
            auto& t = latest[m.thread_id];
            t = std::max(t, m.internal_date);
        }
        // The date comes first in the pair, so sorting downwards puts the newest thread on top;
        // equal dates are ordered by thread id, which keeps pages stable.
        std::vector<std::pair<std::int64_t, std::string>> order;
        for (const auto& [t, d] : latest) order.emplace_back(d, t);
        std::sort(order.begin(), order.end(), std::greater<>());
        auto page = page_of(order.size());
        if (!page) return refuse(page.error());
        Json threads = Json::array();
        for (std::size_t i = page->offset; i < order.size() && i < page->offset + page->size; ++i) {
            // Not empty, because the thread was found through one of its messages. The snippet is
            // that of the newest message, even when an older one matched the search.
            auto msgs = thread_messages(box, order[i].second);
            std::uint64_t hid = 0;
            if (auto d = box.thread_deleted_at.find(order[i].second); d != box.thread_deleted_at.end()) hid = d->second;
            for (const Msg* m : msgs) hid = std::max(hid, m->history_id);
            threads.push_back(
                {{"id", order[i].second}, {"snippet", msgs.back()->snippet}, {"historyId", std::to_string(hid)}});
        }
        Json j = {{"resultSizeEstimate", order.size()}};
        // The member is left out of an empty page, so a client must not count on it.
        if (!threads.empty()) j["threads"] = threads;
        // The tampered tokens are limited to lists that ask for spam and trash, so other thread
        // lists go on paging normally.
        const bool listing = ascii_lower(first(query, "includeSpamTrash").value_or("")) == "true";
        if (listing && box.listing_token == ListingToken::Empty) {
            j["nextPageToken"] = "";
        } else if (listing && box.listing_token == ListingToken::Repeated) {
            // Every page names the first page's token: the listing goes round.
            j["nextPageToken"] = first(query, "pageToken").value_or(next_token(page->offset + page->size));
        } else if (page->offset + page->size < order.size()) {
            // A token is issued only when something follows: 100 threads at 50 a page give one
            // token, with the first page.
            j["nextPageToken"] = next_token(page->offset + page->size);
        }
        return ok(j);
    }
    if (op.starts_with("threads.")) {
        const std::string& thread = ids[0];
        // A thread without messages does not exist, so get, modify, trash and untrash all answer
        // 404 for it.
        if (thread_messages(box, thread).empty()) return missing();
        if (op == "threads.get") return ok(thread_json(box, thread, format, wanted));
        std::vector<std::string> add, remove;
        if (op == "threads.modify") {
            for (const char* key : {"addLabelIds", "removeLabelIds"}) {
                if (!call.resource.contains(key)) continue;
                for (const auto& l : call.resource[key]) {
                    const std::string id = l.get<std::string>();
                    // All labels are checked before the first message is touched, so a refused
                    // call changes nothing.
                    if (!label_exists(box, id)) return refuse(gmail_api::invalid_argument("Invalid label: " + id));
                    (std::string_view(key) == "addLabelIds" ? add : remove).push_back(id);
                }
            }
        } else if (op == "threads.trash") {
            // Moved to the trash: out of the inbox, back into it on untrash.
            add = {"TRASH"};
            remove = {"INBOX"};
        } else {
            remove = {"TRASH"};
        }
        std::vector<std::string> message_ids;
        // Ids are gathered before the changes, and each message is then looked up again for
        // writing.
        for (const Msg* m : thread_messages(box, thread)) message_ids.push_back(m->id);
        for (const auto& id : message_ids) {
            Msg& m = box.messages.at(id);
            if (op == "threads.trash") {
                // Noted only on the way into the trash. A second trash call would find the inbox
                // label gone and would forget that the message came from there.
                if (!has(m.labels, "TRASH")) m.trashed_from_inbox = has(m.labels, "INBOX");
                change_labels(box, m, add, remove);
            } else if (op == "threads.untrash") {
                // The inbox label comes back only for a message that is in the trash now and was
                // in the inbox before. Otherwise `add` is empty, and at most the trash label is
                // removed.
                const bool back = m.trashed_from_inbox && has(m.labels, "TRASH");
                m.trashed_from_inbox = false;
                change_labels(box, m, back ? std::vector<std::string>{"INBOX"} : add, remove);
            } else {
                change_labels(box, m, add, remove);
            }
        }
        return ok(thread_json(box, thread, "minimal", {}));
    }
    if (op == "history.list") {
        const std::uint64_t from = std::strtoull(first(query, "startHistoryId")->c_str(), nullptr, 10);
        // The client has to start over with a full sync when its start id is too old.
        if (from < box.first_history) return missing();
        const auto types = all(query, "historyTypes");
        const auto label = first(query, "labelId");
        std::vector<const Mailbox::History*> hits;
        // Records after the start id, not the one with that id itself, since the client has seen
        // it. Raw records skip both filters.
        for (const auto& h : box.log)
            if (h.id > from && (h.raw || ((types.empty() || has(types, h.kind)) &&
                                          (!label || has(h.message_labels, *label)))))
                hits.push_back(&h);
        auto page = page_of(hits.size());
        if (!page) return refuse(page.error());
        // The mailbox's page size takes the place of the default of 100; a maxResults from the
        // client goes first.
        if (!first(query, "maxResults")) page->size = box.history_page_size;
        Json records = Json::array();
        for (std::size_t i = page->offset; i < hits.size() && i < page->offset + page->size; ++i) {
            const auto& h = *hits[i];
            if (h.raw) {
                records.push_back(*h.raw);
                continue;
            }
            Json ref = {{"id", h.message_id}, {"threadId", h.thread_id}, {"labelIds", h.message_labels}};
            Json r = {{"id", std::to_string(h.id)},
                      {"messages", Json::array({{{"id", h.message_id}, {"threadId", h.thread_id}}})}};
            // The kind decides the member's name. Records of changed labels also name those
            // labels, while those of added and deleted messages hold the message alone.
            if (h.kind == "messageAdded" || h.kind == "messageDeleted")
                r[h.kind == "messageAdded" ? "messagesAdded" : "messagesDeleted"] = Json::array({{{"message", ref}}});
            else
                r[h.kind == "labelAdded" ? "labelsAdded" : "labelsRemoved"] =
                    Json::array({{{"message", ref}, {"labelIds", h.changed}}});
            records.push_back(r);
        }
        // The current counter, not the id of the last record on the page. A client may store it
        // once it has read all pages.
        Json j = {{"historyId", std::to_string(box.history)}};
        if (!records.empty()) j["history"] = records;
        const bool first_page = !first(query, "pageToken");
        const bool last_page = page->offset + page->size >= hits.size();
        // Pages before the last get true tokens whatever the test has set; the altered tokens and
        // ids apply to the last page.
        if (!last_page) {
            j["nextPageToken"] = next_token(page->offset + page->size);
            if (first_page) box.history_first_token = j["nextPageToken"];
        } else if (box.history_token == ListingToken::Empty) {
            j["nextPageToken"] = "";
        } else if (box.history_token == ListingToken::Repeated) {
            // Back to the first page's token; a history of one page first
            // names a token of the (empty) page after it.
            if (first_page) box.history_first_token = next_token(page->offset + page->size);
            // The client is led back to the page behind the first token and would go round without
            // end unless it notices the repetition.
            j["nextPageToken"] = box.history_first_token;
        } else if (box.history_page_id) {
            // The inner text is sent as the id when there is one; without it the answer carries no
            // historyId.
            if (*box.history_page_id) j["historyId"] = **box.history_page_id;
            else j.erase("historyId");
        }
        return ok(j);
    }
    if (op == "messages.get") {
        auto it = box.messages.find(ids[0]);
        if (it == box.messages.end()) return missing();
        return ok(message_json(it->second, format, wanted));
    }
    if (op == "messages.attachments.get") {
        auto it = box.messages.find(ids[0]);
        if (it == box.messages.end()) return missing();
        auto a = it->second.attachments.find(ids[1]);
        // The attachment id has to belong to this very message; one of another message is not
        // found.
        if (a == it->second.attachments.end()) return missing();
        return ok({{"size", a->second.size()}, {"data", b64url(a->second)}});
    }
    // A message resource (checked: raw decodes, or the bytes were uploaded)
    // stored as a new message of its own thread or of the one it may join.
    auto new_message = [&](const Json& m, std::vector<std::string> labels) {
        // Uploaded media takes the place of the raw member, whose decoding the check has already
        // tried.
        std::string raw = call.media ? *call.media : *gmail_api::decode_bytes(m["raw"].get<std::string>());
        std::optional<std::string> thread;
        // The thread is kept only when joins_thread() agrees. Otherwise the message gets a thread
        // of its own, even though the id named an existing one.
        if (m.contains("threadId") && joins_thread(box, raw, m["threadId"].get<std::string>()))
            thread = m["threadId"].get<std::string>();
        return add_message_locked(box, raw, std::move(labels), thread, false);
    };
    // Lives as long as the call, so draft_message() can return a reference to it when the request
    // has no message.
    const Json no_message = Json::object();
    auto draft_message = [&]() -> const Json& {
        return call.resource.contains("message") ? call.resource["message"] : no_message;
    };
    // A threadId names a thread of the mailbox, or the message is refused.
    if (op == "messages.send" || op == "drafts.create" || op == "drafts.update" || op == "drafts.send") {
        const Json& m = op == "messages.send" ? call.resource : draft_message();
        // An empty threadId counts as none given. joins_thread() finds no thread for it, and the
        // message starts a new one.
        if (auto t = m.find("threadId"); t != m.end() && !t->get<std::string>().empty()) {
            const std::string thread = t->get<std::string>();
            if (!gmail_api::is_message_id(thread) || thread_messages(box, thread).empty())
                return refuse(gmail_api::invalid_thread_id());
        }
    }
    auto record_send = [&](const std::string& id) {
        box.sent.push_back(id);
        const Msg& m = box.messages.at(id);
        // Counted by Message-ID, so a test can tell whether the same mail was sent twice. Mails
        // without that header share the empty key.
        ++box.sends_by_message_id[std::string(bare_message_id(m.message_id_header))];
        return ok({{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", m.labels}});
    };
    if (op == "messages.send") return record_send(new_message(call.resource, {"SENT"}));
    if (op == "drafts.send") {
        // The draft's message (first replaced when one is given) leaves the
        // drafts as a sent message; the draft is gone.
        const std::string draft = call.resource["id"].get<std::string>();
        if (!box.drafts.contains(draft)) return missing();
        const bool replaced = call.media || draft_message().contains("raw");
        const std::string bytes = replaced ? (call.media ? *call.media
                                                         : *gmail_api::decode_bytes(
                                                               draft_message()["raw"].get<std::string>()))
                                           : box.messages.at(box.drafts[draft]).raw;
        // Checked before anything changes, so a draft that cannot be sent stays a draft.
        if (auto refused = gmail_api::check_sendable(bytes)) return refuse(*refused);
        std::string id = box.drafts[draft];
        if (replaced) {
            const std::string old = id;
            // The new message is stored before the old one is deleted. A thread that holds nothing
            // but this draft is then still there when joins_thread() looks at it.
            id = new_message(draft_message(), {"DRAFT"});
            fake_google::delete_message(box, old);
        }
        // The message keeps its id unless it was replaced. The history shows the change as one
        // added and one removed label.
        change_labels(box, box.messages.at(id), {"SENT"}, {"DRAFT"});
        box.drafts.erase(draft);
        std::erase(box.draft_order, draft);
        // Comes last, so the answer shows the message with its SENT label and without DRAFT.
        return record_send(id);
    }
    auto draft_json = [&](const std::string& draft, std::string_view fmt) {
        const Msg& m = box.messages.at(box.drafts.at(draft));
        return Json{{"id", draft}, {"message", message_json(m, fmt, {})}};
    };
    if (op == "drafts.list") {
        const std::string q = first(query, "q").value_or("");
        std::vector<std::string> hits;
        // Newest draft first. Updating a draft does not move it, as the order is that of creation.
        for (auto it = box.draft_order.rbegin(); it != box.draft_order.rend(); ++it)
            if (query_matches(box, box.messages.at(box.drafts.at(*it)), q)) hits.push_back(*it);
        auto page = page_of(hits.size());
        if (!page) return refuse(page.error());
        if (drafts_page_size_ != 0) page->size = std::min(page->size, drafts_page_size_);
        Json drafts = Json::array();
        for (std::size_t i = page->offset; i < hits.size() && i < page->offset + page->size; ++i) {
            const Msg& m = box.messages.at(box.drafts.at(hits[i]));
            drafts.push_back({{"id", hits[i]}, {"message", {{"id", m.id}, {"threadId", m.thread_id}}}});
        }
        Json j = {{"resultSizeEstimate", hits.size()}};
        if (!drafts.empty()) j["drafts"] = drafts;
        // With the repetition switched on, a follow-up page names the token it was asked with, so
        // the list does not come to an end. The first page is unaffected.
        if (repeat_draft_token_ && first(query, "pageToken")) j["nextPageToken"] = *first(query, "pageToken");
        else if (page->offset + page->size < hits.size()) j["nextPageToken"] = next_token(page->offset + page->size);
        return ok(j);
    }
    if (op == "drafts.create") {
        auto id = new_message(draft_message(), {"DRAFT"});
        // The draft has an id of its own, drawn after those of its message and attachments.
        std::string draft = "r-" + std::to_string(1000000 + ++box.serial);
        box.drafts[draft] = id;
        box.draft_order.push_back(draft);
        return ok(draft_json(draft, "minimal"));
    }
    // The operations left are drafts.get, drafts.update and drafts.delete, and all three name the
    // draft in the path.
    const std::string& draft = ids[0];
    if (!box.drafts.contains(draft)) return missing();
    if (op == "drafts.get") return ok(draft_json(draft, format));
    if (op == "drafts.update") {
        auto id = new_message(draft_message(), {"DRAFT"});
        // The old version is deleted from the mailbox and logged as such. The draft id then points
        // to the new message, so the client has to take the new message id from the answer.
        fake_google::delete_message(box, box.drafts[draft]);
        box.drafts[draft] = id;
        return ok(draft_json(draft, "minimal"));
    }
    // drafts.delete
    fake_google::delete_message(box, box.drafts[draft]);
    box.drafts.erase(draft);
    std::erase(box.draft_order, draft);
    // 204 has no body, and handle() sets no content for it.
    return Outcome{204, {}, std::nullopt};
}

// --- drafts written elsewhere ---

std::string FakeGmail::replace_draft_message(const std::string& account, const std::string& draft_id,
                                             const std::string& rfc822) {
    // Acts like another client that saves the draft: the message is new, the draft id and its
    // place in the order stay. The thread is taken over as it is, without the test of references
    // and subject that the API applies.
    std::lock_guard lock(mutex_);
    Mailbox& box = mailbox_locked(account);
    const std::string old = box.drafts.at(draft_id);
    const std::string thread = box.messages.at(old).thread_id;
    std::string id = add_message_locked(box, rfc822, {"DRAFT"}, thread, false);
    // After the new message has been added, so the thread does not go empty in between.
    fake_google::delete_message(box, old);
    box.drafts[draft_id] = id;
    return id;
}

void FakeGmail::repeat_draft_page_token(bool on) {
    std::lock_guard lock(mutex_);
    repeat_draft_token_ = on;
}

std::vector<std::pair<std::string, std::string>> FakeGmail::drafts(const std::string& account) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    auto it = boxes_.find(account);
    if (it == boxes_.end()) return out;
    // Pairs of draft id and message id, oldest draft first, the reverse of what drafts.list
    // returns.
    for (const auto& d : it->second->draft_order) out.emplace_back(d, it->second->drafts.at(d));
    return out;
}

// No value means that either the account or the draft is unknown.
std::optional<std::string> FakeGmail::draft_message(const std::string& account, const std::string& draft_id) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_.find(account);
    if (it == boxes_.end()) return std::nullopt;
    auto d = it->second->drafts.find(draft_id);
    if (d == it->second->drafts.end()) return std::nullopt;
    return d->second;
}

// The stored bytes, not the text that set_raw_member() may have put into the answers.
std::optional<std::string> FakeGmail::message_raw(const std::string& account, const std::string& message_id) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_.find(account);
    if (it == boxes_.end()) return std::nullopt;
    auto m = it->second->messages.find(message_id);
    if (m == it->second->messages.end()) return std::nullopt;
    return m->second.raw;
}

}  // namespace test::fake_google
