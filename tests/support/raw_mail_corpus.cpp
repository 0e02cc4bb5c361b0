// Raw mail generation: each message from its own seed, its kind and sizes
// drawn with the skew of a real mailbox (most mail small, a few large).
#include "support/raw_mail_corpus.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "support/xorshift.h"

namespace test {
// Apart from the other generators: the support files build in unity batches.
namespace raw_mail {
namespace {

using Rng = Xorshift;

// English filler. Each sentence ends in a space so that picks can be joined directly, and all of
// it is ASCII, which text_part relies on when it labels a body us-ascii with 7bit encoding.
constexpr std::array<std::string_view, 10> kEnglish = {
    "Thanks for the update on the schedule; I will review the draft tonight. ",
    "Please find the revised figures for the second quarter below. ",
    "Could we move Thursday's meeting to the afternoon? The client call overlaps. ",
    "Your order has shipped and should arrive within three business days. ",
    "The build on main is green again after yesterday's fix to the importer. ",
    "Reminder: the office will be closed on Monday for the public holiday. ",
    "I have attached the signed contract and the invoice for March. ",
    "Let me know if anything in the proposal needs another pass before Friday. ",
    "We are happy to confirm your reservation for two nights from the 14th. ",
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ",
};

// Japanese filler, joined without spaces. The ① is there for the charset paths: convert replaces
// it with "?" for ISO-2022-JP, while CP932 can hold it.
constexpr std::array<std::string_view, 10> kJapanese = {
    "いつもお世話になっております。",
    "来週の打ち合わせの件でご連絡いたしました。",
    "資料を添付いたしましたので、ご確認のほどよろしくお願いいたします。",
    "ご注文いただいた商品を本日発送いたしました。",
    "お手数ですが、①から③までの項目にご回答ください。",
    "会議室の予約は午後二時から四時までです。",
    "請求書の金額に誤りがございましたので、訂正版をお送りします。",
    "ご不明な点がございましたら、お気軽にお問い合わせください。",
    "今後ともよろしくお願い申し上げます。",
    "～株式会社 営業部 山田～",
};

constexpr std::array<std::string_view, 8> kSubjects = {
    "Re: Quarterly report", "Meeting next week", "Your order has shipped", "Invoice March",
    "Fwd: Contract draft", "Weekly newsletter", "Build status", "Reservation confirmed",
};

constexpr std::array<std::string_view, 8> kJapaneseSubjects = {
    "会議の件", "資料送付のお知らせ", "ご注文の確認", "Re: 請求書について",
    "来週の予定", "【重要】システムメンテナンスのお知らせ", "お見積りの件", "打ち合わせ議事録",
};

// The names steer address into its branches: the comma and the apostrophe lead to a quoted name,
// the non-ASCII ones to an encoded word.
constexpr std::array<std::string_view, 8> kNames = {
    "Tanaka Taro", "Sato, Hanako", "Alice Smith", "Bob Jones", "山田 花子", "鈴木 一郎", "Carol O'Neil", "佐藤 健",
};

// Characters the charset lacks (① in ISO-2022-JP) become "?".
std::string convert(std::string_view utf8, const char* charset) {
    // written receives the length in bytes, so the result is copied by length and not up to a zero
    // byte.
    gsize written = 0;
    gchar* out = g_convert_with_fallback(utf8.data(), static_cast<gssize>(utf8.size()), charset, "UTF-8", "?", nullptr,
                                         &written, nullptr);
    // A failed conversion returns null, which becomes an empty string here instead of an error.
    std::string s = out ? std::string(out, written) : std::string();
    g_free(out);
    return s;
}

std::string base64(std::string_view bytes) {
    // GLib returns a zero-terminated buffer that the caller owns, so it is copied and then freed.
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string s(enc);
    g_free(enc);
    return s;
}

std::string base64_lines(std::string_view bytes) {
    std::string s = base64(bytes), out;
    // Two bytes of CRLF per 76 characters is one per 38: 152 characters make two lines and reserve
    // 4 extra bytes.
    out.reserve(s.size() + s.size() / 38);
    // append stops at the end of s, so the last line may be shorter and still gets its CRLF. Empty
    // input gives no line at all.
    for (std::size_t i = 0; i < s.size(); i += 76) out.append(s, i, 76).append("\r\n");
    return out;
}

std::string quoted_printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A CRLF pair stays a real line break and restarts the column count. A lone CR or LF falls
        // through and is escaped as =0D or =0A.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            column = 0;
            continue;
        }
        // The equals sign must be escaped because it introduces escapes. Anything escaped takes
        // three columns, so byte 0xE3 becomes "=E3".
        const bool plain = (c >= 33 && c <= 126 && c != '=') || c == ' ';
        const std::size_t width = plain ? 1 : 3;
        // Stopping at 75 leaves room for the "=" of the soft break within the 76 columns allowed.
        // At column 73 an escape would reach 76, so the break comes first and the escape is not
        // split; a plain character still fits.
        if (column + width > 75) {
            out += "=\r\n";
            column = 0;
        }
        if (plain) out.push_back(static_cast<char>(c));
        else out += {'=', kHex[c >> 4], kHex[c & 15]};
        column += width;
    }
    return out;
}

// An encoded word of the text in that charset, Base64 (padded as it falls).
std::string b_word(std::string_view utf8, const char* charset) {
    // The string_view makes this compare the text of the name, not the pointer. UTF-8 input needs
    // no conversion.
    std::string bytes = std::string_view(charset) == "UTF-8" ? std::string(utf8) : convert(utf8, charset);
    return "=?" + std::string(charset) + "?B?" + base64(bytes) + "?=";
}

std::string sentences(Rng& r, bool japanese, std::size_t n) {
    std::string out;
    // Picks may repeat. A quarter of them are followed by a line break, and the text ends in CRLF
    // even when n is 0.
    for (std::size_t i = 0; i < n; ++i) {
        out += japanese ? r.pick(kJapanese) : r.pick(kEnglish);
        if (r.chance(0.25)) out += "\r\n";
    }
    return out + "\r\n";
}

std::string html_of(Rng& r, bool japanese, std::size_t paragraphs) {
    // The meta charset has to agree with the Content-Type lines in html_part, which say UTF-8 for
    // Japanese too.
    std::string out = "<html><head><meta charset=\"utf-8\"><style>p{margin:0 0 8px}</style></head><body>";
    for (std::size_t i = 0; i < paragraphs; ++i) {
        out += "<p style=\"font-family:Arial,sans-serif;color:#333\">";
        out += japanese ? r.pick(kJapanese) : r.pick(kEnglish);
        if (r.chance(0.3)) out += "<a href=\"https://example.com/p/" + std::to_string(r.below(10'000)) + "\">link</a>";
        out += "</p>\r\n";
    }
    return out + "</body></html>\r\n";
}

std::string address(Rng& r, std::size_t i) {
    std::string name(r.pick(kNames));
    std::string mail = "user" + std::to_string(i) + "@example" + std::to_string(r.below(20)) + ".jp";
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Raw non-ASCII bytes are not allowed in a classic header, so such a name goes into an encoded
    // word, in either charset.
    if (!ascii) return b_word(name, r.chance(0.5) ? "UTF-8" : "ISO-2022-JP") + " <" + mail + ">";
    // Unquoted, the comma in "Sato, Hanako" would split the name into two addresses.
    if (name.find(',') != std::string::npos || name.find('\'') != std::string::npos)
        return "\"" + name + "\" <" + mail + ">";
    return r.chance(0.2) ? mail : name + " <" + mail + ">";
}

std::string message_id(Rng& r) {
    return "<" + std::to_string(r.next()) + "." + std::to_string(r.below(1'000'000)) + "@mail.example.jp>";
}

// Trace, identity and signature fields as delivered mail carries them.
std::string common_headers(Rng& r, const std::string& subject, bool reply) {
    std::string h;
    // n is drawn once in the loop's initialiser; a draw in the condition would change the limit on
    // each pass. Later loops follow the same pattern.
    for (std::uint64_t i = 0, n = 2 + r.below(4); i < n; ++i)
        h += "Received: from mx" + std::to_string(r.below(100)) + ".example.net (mx.example.net [192.0.2." +
             std::to_string(r.below(250)) + "])\r\n\tby mail.example.jp with ESMTPS id " +
             std::to_string(r.next() % 100'000'000) + "\r\n\tfor <me@example.jp>; Tue, 15 Dec 2026 09:" +
             std::to_string(10 + r.below(50)) + ":00 +0900\r\n";
    // The signature has the shape and length of a real one but signs nothing. The 96 filler
    // characters alone give 128 Base64 characters, since 96 divides by three.
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.jp; s=sel;\r\n\th=from:to:subject:date;"
         " bh=" + base64(std::to_string(r.next())) + ";\r\n\tb=" + base64(std::string(96, 'k') + std::to_string(r.next())) +
         "\r\n";
    // The number passed to address keeps the roles apart: senders are drawn from a low range, To
    // counts up from 100, and Cc uses 200 and 201.
    h += "From: " + address(r, r.below(50)) + "\r\n";
    h += "To: ";
    // Recipients after the first go on folded lines: the space after CRLF marks a continuation of
    // the same field.
    for (std::uint64_t i = 0, n = 1 + r.skewed(12); i < n; ++i) h += (i ? ",\r\n " : "") + address(r, 100 + i);
    h += "\r\n";
    if (r.chance(0.3)) h += "Cc: " + address(r, 200) + ", " + address(r, 201) + "\r\n";
    h += "Subject: " + subject + "\r\n";
    h += "Date: Tue, 15 Dec 2026 09:12:" + std::to_string(10 + r.below(50)) + " +0900\r\n";
    h += "Message-ID: " + message_id(r) + "\r\n";
    if (reply) {
        std::string refs;
        // The ids are newly drawn, so a reply does not point at another message of the corpus.
        // Long chains fold with one id per line.
        for (std::uint64_t i = 0, n = 1 + r.skewed(20); i < n; ++i) refs += (i ? "\r\n " : "") + message_id(r);
        h += "In-Reply-To: " + message_id(r) + "\r\nReferences: " + refs + "\r\n";
    }
    // The header block is left open, without its blank line. The caller must append a Content-Type
    // line next, through part, alternative or a multipart header of its own.
    h += "MIME-Version: 1.0\r\n";
    return h;
}

std::string subject_of(Rng& r, bool japanese) {
    if (!japanese) return std::string(r.pick(kSubjects));
    std::string s(r.pick(kJapaneseSubjects));
    switch (r.below(3)) {
        case 0: return b_word(s, "ISO-2022-JP");
        case 1: return b_word(s, "UTF-8");
        // The cut moves back over UTF-8 continuation bytes (10xxxxxx) so that both words decode on
        // their own. "来週の予定" has 15 bytes: half is 7, inside the third character, and steps back
        // to 6, giving words of 6 and 9 bytes. Decoders drop the folding between adjacent encoded
        // words, so the subject reads as one.
        default: {
            // Split in two words, as long subjects are.
            std::size_t half = s.size() / 2;
            while (half > 0 && (static_cast<unsigned char>(s[half]) & 0xC0) == 0x80) --half;
            return b_word(s.substr(0, half), "UTF-8") + "\r\n " + b_word(s.substr(half), "UTF-8");
        }
    }
}

// One MIME entity in two pieces. The headers end in CRLF but lack the blank line, which part adds;
// the content is already transfer-encoded to match them.
struct Body {
    std::string headers;  // Content-Type and Content-Transfer-Encoding lines
    std::string content;
};

Body text_part(Rng& r, bool japanese, std::size_t n) {
    std::string utf8 = sentences(r, japanese, n);
    if (japanese) {
        switch (r.below(3)) {
            // ISO-2022-JP switches character sets with escape sequences and stays below 0x80, so
            // 7bit holds without further encoding.
            case 0: return {"Content-Type: text/plain; charset=ISO-2022-JP\r\nContent-Transfer-Encoding: 7bit\r\n",
                            convert(utf8, "ISO-2022-JP")};
            // The label says Shift_JIS but the bytes come from CP932, its Windows superset, which
            // keeps ① instead of turning it into "?".
            case 1: return {"Content-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: base64\r\n",
                            base64_lines(convert(utf8, "CP932"))};
            default: return {"Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n",
                             base64_lines(utf8)};
        }
    }
    if (r.chance(0.5)) return {"Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n", utf8};
    return {"Content-Type: text/plain; charset=UTF-8; format=flowed\r\nContent-Transfer-Encoding: quoted-printable\r\n",
            quoted_printable(utf8)};
}

Body html_part(Rng& r, bool japanese, std::size_t n) {
    std::string html = html_of(r, japanese, n);
    if (r.chance(0.5))
        return {"Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                quoted_printable(html)};
    return {"Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n", base64_lines(html)};
}

std::string binary(Rng& r, std::size_t n) {
    std::string b(n, '\0');
    // One draw per byte, so an attachment's size shifts whatever is drawn after it for the same
    // message.
    for (auto& c : b) c = static_cast<char>(r.next());
    return b;
}

// The "=_" cannot occur in the encoded bodies: Base64 has no underscore, and in quoted_printable's
// output "=" is followed by hex digits or a line break. Drawing a new boundary per multipart keeps
// nested ones distinct.
std::string boundary(Rng& r) { return "----=_Part_" + std::to_string(r.next() % 1'000'000'000) + "_" + std::to_string(r.below(1000)); }

std::string part(const Body& b) { return b.headers + "\r\n" + b.content; }

// The result starts with its own Content-Type line, so it can follow common_headers or a delimiter
// line directly. Plain text precedes HTML because readers prefer the last alternative they can
// show. The two are drawn separately and do not say the same thing.
std::string alternative(Rng& r, bool japanese, std::size_t n) {
    std::string bd = boundary(r);
    return "Content-Type: multipart/alternative; boundary=\"" + bd + "\"\r\n\r\n--" + bd + "\r\n" +
           part(text_part(r, japanese, n)) + "\r\n--" + bd + "\r\n" + part(html_part(r, japanese, n)) + "\r\n--" + bd +
           "--\r\n";
}

std::string attachment(Rng& r) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKinds = {{
        {"application/pdf", "report.pdf"}, {"image/png", "photo.png"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "budget.xlsx"}, {"image/jpeg", "scan.jpg"}}};
    const auto& [type, name] = r.pick(kKinds);
    // The Japanese name replaces the one from the table but not the type, so an image may be
    // called .pdf.
    std::string filename = r.chance(0.3) ? b_word("見積書.pdf", "UTF-8") : std::string(name);
    // Size before encoding. The minimum of 2,000 bytes becomes 2,668 Base64 characters on 36
    // lines.
    const std::size_t bytes = 2'000 + r.skewed(200'000);
    return "Content-Type: " + std::string(type) + "; name=\"" + filename + "\"\r\nContent-Disposition: attachment; filename=\"" +
           filename + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(binary(r, bytes));
}

std::string one_message(std::uint64_t seed) {
    // raw_mail_corpus passes consecutive seeds, and the multiplication, which wraps at 64 bits,
    // spreads them apart. The added 1 starts seed 0 from a nonzero state; a xorshift cannot leave
    // zero.
    Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
    // The first outputs still resemble the starting state, so they are thrown away.
    for (int i = 0; i < 4; ++i) r.next();
    // These draws come before the message is built. Adding, removing or reordering one changes the
    // mail that a given seed produces, and with it the benchmark's input.
    const bool japanese = r.chance(0.4);
    const std::size_t n = 2 + r.skewed(60);
    const std::uint64_t kind = r.below(100);
    const bool reply = r.chance(0.4);
    std::string m = common_headers(r, subject_of(r, japanese), reply);
    // The limits are cumulative: 30 plain, 10 HTML, 35 alternative, 18 with attachments and 7
    // forwarded out of 100 values.
    if (kind < 30) {  // plain text
        m += part(text_part(r, japanese, n));
    } else if (kind < 40) {  // HTML only
        m += part(html_part(r, japanese, n));
    } else if (kind < 75) {  // text and HTML
        m += alternative(r, japanese, n);
    } else if (kind < 93) {  // with attachments
        std::string bd = boundary(r);
        // The text before the first delimiter is a preamble, which MIME parsers skip. The first
        // part may itself be a multipart with its own boundary.
        m += "Content-Type: multipart/mixed; boundary=\"" + bd + "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n"
             "\r\n--" + bd + "\r\n" + (r.chance(0.6) ? alternative(r, japanese, n) : part(text_part(r, japanese, n)));
        // The CRLF in front of a delimiter belongs to the delimiter, not to the part before it.
        for (std::uint64_t i = 0, k = 1 + r.skewed(4); i < k; ++i) m += "\r\n--" + bd + "\r\n" + attachment(r);
        m += "\r\n--" + bd + "--\r\n";
    } else {  // a forwarded message
        std::string bd = boundary(r);
        // The forwarded mail is a complete message with its own headers after the blank line, and
        // is not made a reply, so it has no reference chain.
        m += "Content-Type: multipart/mixed; boundary=\"" + bd + "\"\r\n\r\n--" + bd + "\r\n" +
             part(text_part(r, japanese, 2)) + "\r\n--" + bd + "\r\nContent-Type: message/rfc822\r\n\r\n" +
             common_headers(r, subject_of(r, japanese), false) + alternative(r, japanese, n) + "\r\n--" + bd + "--\r\n";
    }
    return m;
}

}  // namespace
}  // namespace raw_mail

RawMailCorpus raw_mail_corpus(std::size_t count, std::uint64_t seed) {
    using raw_mail::one_message;
    RawMailCorpus c;
    c.messages.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A message depends on seed + i alone. A larger count therefore extends the same corpus,
        // and nearby seeds overlap: three messages from seed 10 and three from seed 11 share two.
        c.messages.push_back(one_message(seed + i));
        c.bytes += c.messages.back().size();
    }
    return c;
}

}  // namespace test
