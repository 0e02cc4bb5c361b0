// Outgoing message composition with GMime: header order and checks, the
// alternative and mixed bodies, the stable Message-ID and Base64url.
#include "core/mime/build.h"
#include "core/mime/build_internal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <gmime/gmime.h>

#include "core/mime/parse.h"
#include "core/sentences.h"
#include "core/text.h"

namespace core::mime::build {
namespace {


// GMime's init counter is not atomic; initialising through the parser's own
// once-guarded path keeps the two modules from ever racing on it.
void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { (void)core::mime::parse::parse_raw_rfc822(std::string_view("")); });
}

struct Unref {
    void operator()(void* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// 10 + 4 * ceil(700 / 3) + 2 octets of encoded word keep the name line under 998.
constexpr std::size_t kMaxEncodedWordName = 700;

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvBasisSwapped = 0x84222325cbf29ce4ULL;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= kFnvPrime;
    }
    return hash;
}

std::string hex16(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
    return out;
}

// A header value from the page must not be able to end its header line.
std::optional<BuildError> check_header(std::string_view field, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return std::nullopt;
    return BuildError::Mime{std::string(field) + " contains a line break or NUL"};
}

// msg-id content: printable ASCII without space, brackets; one at sign at least.
bool valid_id(std::string_view id) {
    if (id.find('@') == std::string_view::npos) return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>') return false;
    return true;
}

bool is_token_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// type/subtype of a stored MIME type; anything malformed is sent as bytes.
std::pair<std::string, std::string> content_type_of(std::string_view mime) {
    auto slash = mime.find('/');
    if (slash != std::string_view::npos) {
        std::string_view type = mime.substr(0, slash), sub = mime.substr(slash + 1);
        if (is_token(type) && is_token(sub)) return {std::string(type), std::string(sub)};
    }
    return {"application", "octet-stream"};
}

// MIME canonical text: every line break as CR LF.
std::string crlf(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

GMimeObject* text_part(const char* subtype, std::string_view text) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    // Through a sized stream rather than set_text, which stops at a NUL.
    std::string canonical = crlf(text);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (!canonical.empty()) g_mime_stream_write(stream.get(), canonical.data(), canonical.size());
    g_mime_stream_reset(stream.get());
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    GMimePart* p = GMIME_PART(part);
    g_mime_part_set_content(p, wrapper.get());
    g_mime_text_part_set_charset(part, "utf-8");
    g_mime_part_set_content_encoding(p, g_mime_part_get_best_content_encoding(p, GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

// A byte array that points at bytes it does not own, for a stream that
// only reads them: GMime encodes an attachment of tens of megabytes from
// the caller's buffer instead of a copy. Outlives the stream it is given to.
class BorrowedBytes {
public:
    explicit BorrowedBytes(const std::vector<std::uint8_t>& data) : array_(g_byte_array_new()) {
        array_->data = const_cast<guint8*>(data.data());
        array_->len = static_cast<guint>(data.size());
    }
    ~BorrowedBytes() {
        array_->data = nullptr;  // never the array's to free
        array_->len = 0;
        g_byte_array_free(array_, TRUE);
    }
    BorrowedBytes(const BorrowedBytes&) = delete;
    BorrowedBytes& operator=(const BorrowedBytes&) = delete;
    // A read-only stream over the bytes that leaves the array alone.
    GMimeStream* stream() const {
        GMimeStream* s = g_mime_stream_mem_new_with_byte_array(array_);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(s), FALSE);
        return s;
    }

private:
    GByteArray* array_;
};

GMimeObject* attachment_part(const OutgoingAttachment& a, std::vector<std::unique_ptr<BorrowedBytes>>& borrowed) {
    auto [type, subtype] = content_type_of(a.mime_type);
    GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
    GPtr<GMimeStream> stream;
    if (a.data.empty()) {
        stream.reset(g_mime_stream_mem_new());
    } else {
        borrowed.push_back(std::make_unique<BorrowedBytes>(a.data));
        stream.reset(borrowed.back()->stream());
    }
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    // filename on the disposition (RFC 2231 when not ASCII), and the older
    // RFC 2047 form in the content type's name for readers that only look
    // there. GMime does not fold an encoded parameter, so overly long names
    // keep RFC 2231 continuations in both places.
    g_mime_part_set_filename(part, a.filename.c_str());
    if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(GMIME_OBJECT(part))) {
        if (GMimeParam* p = g_mime_param_list_get_parameter(g_mime_content_disposition_get_parameters(cd), "filename"))
            g_mime_param_set_encoding_method(p, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    }
    const bool ascii = std::all_of(a.filename.begin(), a.filename.end(), [](char c) { return (c & 0x80) == 0; });
    GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
    GMimeParam* name = g_mime_param_list_get_parameter(g_mime_content_type_get_parameters(ct), "name");
    if (name != nullptr && !ascii && a.filename.size() <= kMaxEncodedWordName)
        g_mime_param_set_encoding_method(name, GMIME_PARAM_ENCODING_METHOD_RFC2047);
    return GMIME_OBJECT(part);
}

std::optional<BuildError> check_mail(const OutgoingMail& mail) {
    auto people = [](std::string_view field, const std::vector<Participant>& list) -> std::optional<BuildError> {
        for (const auto& p : list) {
            if (auto e = check_header(std::string(field) + " name", p.name)) return e;
            if (auto e = check_header(std::string(field) + " address", p.email)) return e;
        }
        return std::nullopt;
    };
    if (auto e = people("From", {mail.from})) return e;
    if (auto e = people("To", mail.to)) return e;
    if (auto e = people("Cc", mail.cc)) return e;
    if (auto e = people("Bcc", mail.bcc)) return e;
    if (auto e = check_header("Subject", mail.subject)) return e;
    if (mail.message_id && !valid_id(*mail.message_id)) {
        if (auto e = check_header("Message-ID", *mail.message_id)) return e;
        return BuildError::Mime{"Message-ID is not a valid message id"};
    }
    for (const auto& a : mail.attachments) {
        if (auto e = check_header("attachment file name", a.filename)) return e;
        if (auto e = check_header("attachment type", a.mime_type)) return e;
    }
    return std::nullopt;
}

void add_mailboxes(GMimeMessage* msg, GMimeAddressType type, const std::vector<Participant>& list) {
    for (const auto& [name, address] : addresses(list))
        g_mime_message_add_mailbox(msg, type, name.c_str(), address.c_str());
}

// "Tue, 14 Nov 2023 22:13:20 +0000": the instant in UTC, so the message
// tells nothing of the sender's time zone; English names whatever the locale.
std::string rfc5322_date(std::int64_t ms) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    std::tm t{};
    if (gmtime_r(&secs, &t) == nullptr) return "Thu, 01 Jan 1970 00:00:00 +0000";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string join_ids(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += ' ';
        out += '<' + id + '>';
    }
    return out;
}

}  // namespace

std::string BuildError::text() const {
    if (is<NoRecipients>()) return sentence(Sentence::MimeNoRecipients);
    if (is<TooLarge>()) return sentence(Sentence::AttachmentsOver25MB);
    return "mime: " + std::get<Mime>(value).message;
}

std::string message_id_for(std::string_view local_id) {
    return "quillory-" + hex16(fnv1a(local_id, kFnvBasis)) + hex16(fnv1a(local_id, kFnvBasisSwapped)) + "@" +
           std::string(kMessageIdDomain);
}

namespace {

// Appended in place: a message runs to tens of megabytes.
void append_base64url(std::string& out, std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t whole = bytes.size() / 3;
    const std::size_t left = bytes.size() - whole * 3;
    const std::size_t start = out.size();
    const std::size_t size = start + whole * 4 + (left == 0 ? 0 : left + 1);
    out.resize_and_overwrite(size, [&](char* o, std::size_t) {
        o += start;
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t k = 0; k < whole; ++k, in += 3, o += 4) {
            const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
            o[0] = kAlphabet[(v >> 18) & 63];
            o[1] = kAlphabet[(v >> 12) & 63];
            o[2] = kAlphabet[(v >> 6) & 63];
            o[3] = kAlphabet[v & 63];
        }
        if (left > 0) {
            const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
            o[0] = kAlphabet[(v >> 18) & 63];
            o[1] = kAlphabet[(v >> 12) & 63];
            if (left == 2) o[2] = kAlphabet[(v >> 6) & 63];
        }
        return size;
    });
}


// The bytes a message takes once written: each attachment's Base64 with its
// line ends, the text twice (plain and html), and room for the headers.
std::size_t expected_size(const OutgoingMail& mail) {
    std::size_t n = 4096 + 3 * mail.html.size();
    for (const auto& a : mail.attachments) n += (a.data.size() + 2) / 3 * 4 / 76 * 78 + 80 + 1024;
    return n;
}

// A message ready to be written; the attachments' bytes are borrowed from
// the mail, which must outlive it.
struct Composed {
    // Declared first, so destroyed after the message whose streams read them.
    std::vector<std::unique_ptr<BorrowedBytes>> borrowed;
    GPtr<GMimeMessage> message;
};

[[nodiscard]] std::expected<Composed, BuildError> compose(const OutgoingMail& mail) {
    std::uint64_t total = 0;
    for (const auto& a : mail.attachments) {
        total += a.data.size();
        if (total > kMaxAttachmentBytes) return std::unexpected(BuildError::TooLarge{});
    }
    if (auto e = check_mail(mail)) return std::unexpected(std::move(*e));

    ensure_gmime();
    Composed out;
    out.message.reset(g_mime_message_new(FALSE));
    GMimeMessage* msg = out.message.get();
    GMimeObject* obj = GMIME_OBJECT(msg);
    add_mailboxes(msg, GMIME_ADDRESS_TYPE_FROM, {mail.from});
    g_mime_message_set_subject(msg, mail.subject.c_str(), "utf-8");
    if (mail.message_id) g_mime_object_append_header(obj, "Message-ID", ("<" + *mail.message_id + ">").c_str(), nullptr);
    add_mailboxes(msg, GMIME_ADDRESS_TYPE_TO, mail.to);
    add_mailboxes(msg, GMIME_ADDRESS_TYPE_CC, mail.cc);
    add_mailboxes(msg, GMIME_ADDRESS_TYPE_BCC, mail.bcc);
    if (mail.in_reply_to) {
        auto ids = message_ids(*mail.in_reply_to);
        if (!ids.empty()) g_mime_object_append_header(obj, "In-Reply-To", ("<" + ids.front() + ">").c_str(), nullptr);
    }
    if (mail.references) {
        auto ids = message_ids(*mail.references);
        if (!ids.empty()) g_mime_object_append_header(obj, "References", join_ids(ids).c_str(), nullptr);
    }
    if (mail.date_ms) g_mime_object_append_header(obj, "Date", rfc5322_date(*mail.date_ms).c_str(), nullptr);

    std::string plain = html_to_text(mail.html);
    if (plain.empty()) plain = " ";
    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    {
        GPtr<GMimeObject> text(text_part("plain", plain));
        GPtr<GMimeObject> html(text_part("html", mail.html));
        g_mime_multipart_add(alternative.get(), text.get());
        g_mime_multipart_add(alternative.get(), html.get());
    }
    if (mail.attachments.empty()) {
        g_mime_message_set_mime_part(msg, GMIME_OBJECT(alternative.get()));
    } else {
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
        for (const auto& a : mail.attachments) {
            GPtr<GMimeObject> part(attachment_part(a, out.borrowed));
            g_mime_multipart_add(mixed.get(), part.get());
        }
        g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed.get()));
    }
    return out;
}

[[nodiscard]] std::expected<void, BuildError> write_to(const Composed& composed, GMimeStream* out) {
    GMimeFormatOptions* format = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    const gssize written = g_mime_object_write_to_stream(GMIME_OBJECT(composed.message.get()), format, out);
    g_mime_format_options_free(format);
    if (written < 0 || g_mime_stream_flush(out) != 0)
        return std::unexpected(BuildError::Mime{"failed to write the message"});
    return {};
}

// A write-only stream that Base64url-encodes what GMime writes into a
// string as it comes: a message of tens of megabytes is never held
// unencoded. The last one or two bytes wait in `carry` until finish().
struct Base64urlSink {
    GMimeStream parent;
    std::string* out;
    unsigned char carry[3];
    std::size_t carried;
};

ssize_t sink_write(GMimeStream* stream, const char* buf, size_t len) {
    auto* sink = reinterpret_cast<Base64urlSink*>(stream);
    std::string_view in(buf, len);
    while (sink->carried > 0 && sink->carried < 3 && !in.empty()) {
        sink->carry[sink->carried++] = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
    }
    if (sink->carried == 3) {
        append_base64url(*sink->out, {reinterpret_cast<const char*>(sink->carry), 3});
        sink->carried = 0;
    }
    const std::size_t whole = in.size() / 3 * 3;
    append_base64url(*sink->out, in.substr(0, whole));
    for (char c : in.substr(whole)) sink->carry[sink->carried++] = static_cast<unsigned char>(c);
    stream->position += static_cast<gint64>(len);
    return static_cast<ssize_t>(len);
}

int sink_flush(GMimeStream*) { return 0; }

GType base64url_sink_type() {
    static const GType type = g_type_register_static_simple(
        GMIME_TYPE_STREAM, "QuilloryBase64urlSink", sizeof(GMimeStreamClass),
        [](gpointer klass, gpointer) {
            auto* c = static_cast<GMimeStreamClass*>(klass);
            c->write = sink_write;
            c->flush = sink_flush;
        },
        sizeof(Base64urlSink), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

// A sink appending to `out`, which must outlive it.
GPtr<GMimeStream> base64url_sink(std::string& out) {
    auto* sink = static_cast<Base64urlSink*>(g_object_new(base64url_sink_type(), nullptr));
    sink->out = &out;
    sink->carried = 0;
    g_mime_stream_construct(GMIME_STREAM(sink), 0, -1);
    return GPtr<GMimeStream>(GMIME_STREAM(sink));
}

void finish(GMimeStream* stream) {
    auto* sink = reinterpret_cast<Base64urlSink*>(stream);
    append_base64url(*sink->out, {reinterpret_cast<const char*>(sink->carry), sink->carried});
    sink->carried = 0;
}

}  // namespace

[[nodiscard]] std::expected<std::string, BuildError> build_message(const OutgoingMail& mail) {
    auto composed = compose(mail);
    if (!composed) return std::unexpected(std::move(composed.error()));
    // Sized up front, so tens of megabytes are not grown by doubling.
    GPtr<GMimeStream> out(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(
        static_cast<guint>(std::min<std::size_t>(expected_size(mail), std::numeric_limits<guint>::max())))));
    if (auto w = write_to(*composed, out.get()); !w) return std::unexpected(std::move(w.error()));
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

[[nodiscard]] std::expected<std::string, BuildError> build_draft_raw(const OutgoingMail& mail) {
    auto composed = compose(mail);
    if (!composed) return std::unexpected(std::move(composed.error()));
    std::string raw;
    // Room for what a queue row's JSON puts around the text, so it is
    // wrapped in place rather than copied into a larger buffer.
    raw.reserve(base64url_size(expected_size(mail)) + kRawRoomAround);
    {
        auto sink = base64url_sink(raw);
        if (auto w = write_to(*composed, sink.get()); !w) return std::unexpected(std::move(w.error()));
        finish(sink.get());
    }
    if (raw.capacity() - raw.size() < kRawRoomAround) raw.reserve(raw.size() + kRawRoomAround);
    return raw;
}

namespace {

// Elements that begin and end a line of the plain text. The editor writes a
// line typed after the first as <div>…</div> with no closing tag before it,
// so the opening tag breaks the line as well as the closing one.
bool is_block(std::string_view name) {
    static constexpr std::array<std::string_view, 17> kBlocks = {
        "p",  "div", "li", "ul", "ol", "blockquote", "pre", "tr", "table", "section", "article",
        "h1", "h2",  "h3", "h4", "h5", "h6",
    };
    return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

// The lower-case element name of a tag text ("<div class=x>", "</P>", "<br/>").
std::string tag_name(std::string_view tag) {
    std::size_t i = 1;
    if (i < tag.size() && tag[i] == '/') ++i;
    std::size_t j = i;
    while (j < tag.size() && std::isalnum(static_cast<unsigned char>(tag[j])) != 0) ++j;
    return core::text::ascii_lower(tag.substr(i, j - i));
}

// One pass per reference, &amp; last, so "&amp;lt;" stays "&lt;".
std::string decode_references(std::string walked) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRefs = {{
        {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"},
    }};
    for (const auto& [from, to] : kRefs) {
        std::string next;
        next.reserve(walked.size());
        std::size_t pos = 0;
        while (true) {
            std::size_t hit = walked.find(from, pos);
            if (hit == std::string::npos) break;
            next.append(walked, pos, hit - pos);
            next.append(to);
            pos = hit + from.size();
        }
        next.append(walked, pos, std::string::npos);
        walked = std::move(next);
    }
    return walked;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    // Lines as the walk ends them; `typed` marks a line ended by a <br>, the
    // only kind of line that stays when it is empty (a blank line the user
    // typed). Block edges and source line breaks end lines without leaving
    // empty ones behind.
    struct Line {
        std::string text;
        bool typed;
    };
    std::vector<Line> lines;
    std::string current;
    auto end_line = [&](bool typed) {
        lines.push_back({std::move(current), typed});
        current.clear();
    };
    auto copy_text = [&](std::string_view text) {
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] == '\n') {
                if (!current.empty() && current.back() == '\r') current.pop_back();
                end_line(false);
            } else {
                current += text[k];
            }
        }
    };
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            copy_text(html.substr(i));
            break;
        }
        copy_text(html.substr(i, lt - i));
        std::size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos) {
            copy_text(html.substr(lt));
            break;
        }
        const std::string name = tag_name(html.substr(lt, gt - lt + 1));
        if (name == "br") end_line(true);
        else if (is_block(name)) end_line(false);
        i = gt + 1;
    }
    end_line(false);

    std::vector<std::string> kept;
    for (auto& line : lines) {
        std::string text = decode_references(std::move(line.text));
        std::string_view trimmed = core::text::trim_unicode(text);
        if (!trimmed.empty() || line.typed) kept.emplace_back(trimmed);
    }
    // Blank lines only between text, never around it.
    while (!kept.empty() && kept.back().empty()) kept.pop_back();
    std::size_t first = 0;
    while (first < kept.size() && kept[first].empty()) ++first;
    std::string out;
    for (std::size_t k = first; k < kept.size(); ++k) {
        if (k > first) out += '\n';
        out += kept[k];
    }
    return out;
}

std::vector<std::string> message_ids(std::string_view raw) {
    ensure_gmime();
    std::string text = "References: ";
    text.append(raw);
    text += "\r\n\r\n";
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!msg) return {};
    const char* value = g_mime_object_get_header(GMIME_OBJECT(msg.get()), "References");
    if (value == nullptr) return {};
    GMimeReferences* refs = g_mime_references_parse(nullptr, value);
    if (refs == nullptr) return {};
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (int i = 0; i < g_mime_references_length(refs); ++i) {
        const char* id = g_mime_references_get_message_id(refs, i);
        if (id == nullptr || !valid_id(id)) continue;
        if (seen.insert(id).second) out.emplace_back(id);
    }
    g_mime_references_free(refs);
    return out;
}

std::vector<std::pair<std::string, std::string>> addresses(const std::vector<Participant>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(list.size());
    for (const auto& p : list) out.emplace_back(p.name.empty() ? p.email : p.name, p.email);
    return out;
}


std::size_t base64url_size(std::size_t bytes) { return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1); }

std::string base64url(std::string_view bytes) {
    std::string out;
    append_base64url(out, bytes);
    return out;
}

}  // namespace core::mime::build
