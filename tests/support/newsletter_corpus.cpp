// Newsletter page generation: four layouts filled from phrase lists, each
// page with its own seed, sizes from a few KB to about half a megabyte.
#include "support/newsletter_corpus.h"

#include "support/xorshift.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace test {
namespace {

using Rng = Xorshift;

// Phrases go into the markup unescaped, so special characters are already written as entities
// here. The trailing space separates sentences when text() joins them; the Japanese list needs
// none.
constexpr std::array<std::string_view, 12> kEnglish = {
    "Discover what's new this week in our store. ",
    "Members save up to 30% on selected items &amp; free shipping on orders over $50. ",
    "Our team has been busy building the features you asked for most. ",
    "Read the full story on our blog, where we share the details behind the release. ",
    "Join thousands of readers who start their morning with our digest. ",
    "This offer ends Sunday at midnight &mdash; don&#39;t miss it. ",
    "We&rsquo;re hiring engineers, designers and writers in Tokyo and Berlin. ",
    "Tip: you can change how often you hear from us in your account settings. ",
    "The conference keynote is now available to watch on demand. ",
    "Three quick reads for your commute, picked by our editors. ",
    "Thanks for being part of the community since the very beginning. ",
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ",
};

constexpr std::array<std::string_view, 12> kJapanese = {
    "いつもご利用いただき、誠にありがとうございます。",
    "今週のおすすめ商品をご紹介します。期間限定のセールも開催中です。",
    "会員様限定で、全品ポイント10倍キャンペーンを実施しております。",
    "新しい機能を追加しました。詳しくは下記のリンクからご覧ください。",
    "お届けまでの日数が短くなりました。",
    "本メールは配信専用のアドレスから送信しております。",
    "ご不明な点がございましたら、お問い合わせ窓口までご連絡ください。",
    "春の新作コレクションが入荷しました。",
    "送料無料まであと少し！今なら&yen;3,000以上のご注文で送料無料。",
    "配信停止をご希望の方は、こちらから手続きをお願いいたします。",
    "イベントの参加登録を受け付けています。",
    "今月の人気ランキングを発表します。",
};

// Names with spaces are in single quotes because the lists are also placed inside double-quoted
// style attributes, which a double quote would end.
constexpr std::array<std::string_view, 8> kFonts = {
    "Arial,Helvetica,sans-serif", "'Helvetica Neue',Helvetica,Arial,sans-serif", "Georgia,'Times New Roman',serif",
    "'Hiragino Kaku Gothic ProN',Meiryo,sans-serif", "Verdana,Geneva,sans-serif", "-apple-system,Segoe UI,Roboto",
    "'Noto Sans JP',sans-serif", "Tahoma,sans-serif",
};

constexpr std::array<std::string_view, 8> kColors = {"#333333", "#1a1a1a", "#0066cc", "#ffffff",
                                                     "#f4f4f4", "#e8e8e8", "#d93025", "#188038"};

// Picks each sentence independently, so a phrase can repeat within one text. Every pick advances
// the page's generator, so adding or dropping a draw anywhere changes the rest of that page, but
// not other pages.
std::string text(Rng& r, bool japanese, int sentences) {
    std::string out;
    for (int i = 0; i < sentences; ++i) out += japanese ? r.pick(kJapanese) : r.pick(kEnglish);
    return out;
}

// An inline image takes its content id from n modulo 24, so n = 25 refers to image1 again. That
// range must match the list built in newsletter_corpus(), or pages would refer to images without
// an entry. A remote image ignores n and draws a random file number instead.
std::string image(Rng& r, int n, bool inline_image, int width) {
    std::string src = inline_image ? "cid:image" + std::to_string(n % 24) + "@mail.example"
                                   : "https://cdn.news.example/img/" + std::to_string(r.next() % 100000) + ".jpg";
    return "<img src=\"" + src + "\" width=\"" + std::to_string(width) + "\" alt=\"\" border=\"0\" style=\"display:block;"
           "border:0;outline:none;text-decoration:none;max-width:100%;height:auto\">";
}

std::string link(Rng& r, std::string_view label, bool button) {
    // The ampersands between parameters are written as entities, so a reader of the attribute has
    // to decode them to get the real address. The random number makes links differ even when their
    // labels are the same.
    std::string href = "https://click.news.example/ls/click?upn=" + std::to_string(r.next()) +
                       "&amp;utm_source=newsletter&amp;utm_medium=email&amp;utm_campaign=weekly";
    std::string style = button ? "display:inline-block;padding:12px 24px;background-color:" +
                                     std::string(r.pick(kColors)) +
                                     ";color:#ffffff;border-radius:4px;font-weight:bold;text-decoration:none"
                               : "color:#0066cc;text-decoration:underline";
    return "<a href=\"" + href + "\" target=\"_blank\" style=\"" + style + "\">" + std::string(label) + "</a>";
}

std::string head_styles(Rng& r) {
    std::string css = "<style type=\"text/css\">";
    css += "body{margin:0;padding:0;-webkit-text-size-adjust:100%;-ms-text-size-adjust:100%}"
           "table,td{border-collapse:collapse;mso-table-lspace:0pt;mso-table-rspace:0pt}"
           "img{border:0;height:auto;line-height:100%;outline:none;text-decoration:none}";
    // Between 10 and 49 rules. The layouts use classes c0 to c9 (article index modulo 10), so the
    // minimum of 10 gives each of those classes a rule; higher ones only add bulk to the style
    // sheet.
    const int rules = 10 + static_cast<int>(r.below(40));
    for (int i = 0; i < rules; ++i)
        css += ".c" + std::to_string(i) + "{font-family:" + std::string(r.pick(kFonts)) + ";color:" +
               std::string(r.pick(kColors)) + ";padding:" + std::to_string(r.below(20)) + "px " +
               std::to_string(r.below(30)) + "px;line-height:1." + std::to_string(r.below(9)) + "}";
    // The declarations need !important because the elements they target carry inline styles or
    // width attributes, and inline styles would otherwise win over the style sheet.
    css += "@media only screen and (max-width:620px){.wrapper{width:100%!important}.column{display:block!important;"
           "width:100%!important}.hide-mobile{display:none!important}}";
    css += "</style>";
    return css;
}

// Nested layout tables, a cell per article, inline styles everywhere.
std::string table_layout(Rng& r, int articles, bool japanese) {
    // The conditional comment opens an extra 600 pixel table that only Outlook sees; a second one
    // in the footer closes it. Change both together, or the nesting breaks there while other
    // readers, which see plain comments, show no difference.
    std::string b = "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
                    "bgcolor=\"#f4f4f4\"><tr><td align=\"center\" style=\"padding:20px 0\">"
                    "<!--[if mso]><table width=\"600\" cellpadding=\"0\" cellspacing=\"0\"><tr><td><![endif]-->"
                    "<table class=\"wrapper\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
                    "style=\"background-color:#ffffff;max-width:600px\"><tr><td style=\"padding:24px\">" +
                    image(r, 0, true, 160) + "</td></tr>";
    for (int i = 0; i < articles; ++i) {
        // Kept in a variable because the inner table opened below must be closed at the end of the
        // same article.
        const bool two_columns = r.chance(0.30);
        b += "<tr><td class=\"c" + std::to_string(i % 10) + "\" style=\"padding:16px 24px;font-family:" +
             std::string(r.pick(kFonts)) + ";font-size:15px;line-height:1.6;color:#333333\">";
        if (two_columns) {
            // The picture fills the left column, and the right cell stays open to take the
            // heading, text and button that follow.
            b += "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td class=\"column\" width=\"50%\" "
                 "valign=\"top\" style=\"padding-right:8px\">" +
                 image(r, i + 1, r.chance(0.40), 270) + "</td><td class=\"column\" width=\"50%\" valign=\"top\">";
        } else if (r.chance(0.50)) {
            // A single-column article has a picture half the time, so about 65% of articles have
            // one (0.30 + 0.70 * 0.50). The width of 552 is the 600 pixel table less 24 pixels of
            // padding on each side.
            b += image(r, i + 1, r.chance(0.40), 552);
        }
        b += "<h2 style=\"margin:12px 0 8px;font-size:20px;color:#1a1a1a\">" + text(r, japanese, 1) + "</h2>";
        // Two to six sentences.
        b += "<p style=\"margin:0 0 12px\">" + text(r, japanese, 2 + static_cast<int>(r.below(5))) + "</p>";
        // The small note is in the other language, so both scripts can occur within one page.
        if (r.chance(0.40))
            b += "<p style=\"margin:0\"><font color=\"#666666\" size=\"2\">" + text(r, !japanese, 1) + "</font></p>";
        b += "<p style=\"margin:16px 0 0\">" + link(r, japanese ? "詳しく見る" : "Read more", true) + "</p>";
        if (two_columns) b += "</td></tr></table>";
        b += "</td></tr>";
        if (r.chance(0.20))
            b += "<tr><td style=\"padding:0 24px\"><hr style=\"border:none;border-top:1px solid #e8e8e8\"></td></tr>";
    }
    // The footer also closes what the opening string left open, from the inside out: the wrapper
    // table, the Outlook-only table, then the full-width outer table.
    b += "<tr><td style=\"padding:24px;font-size:12px;color:#999999;text-align:center\">" + text(r, japanese, 2) +
         "<br>" + link(r, japanese ? "配信停止" : "Unsubscribe", false) + " | " +
         link(r, japanese ? "配信設定" : "Preferences", false) +
         "</td></tr></table><!--[if mso]></td></tr></table><![endif]--></td></tr></table>";
    return b;
}

// Divs and spans with classes, a centred block, lists.
std::string div_layout(Rng& r, int articles, bool japanese) {
    // Opens the wrapper div, which stays open across the articles and is closed by the second
    // closing tag of the footer.
    std::string b = "<div class=\"wrapper\" style=\"max-width:640px;margin:0 auto;font-family:" +
                    std::string(r.pick(kFonts)) + "\"><center>" + image(r, 0, r.chance(0.50), 200) + "</center>";
    for (int i = 0; i < articles; ++i) {
        b += "<div class=\"c" + std::to_string(i % 10) + "\" style=\"padding:12px 16px;border-bottom:1px solid #eee\">";
        b += "<h3 style=\"font-size:18px;margin:0 0 6px\"><span style=\"color:" + std::string(r.pick(kColors)) + "\">" +
             text(r, japanese, 1) + "</span></h3>";
        b += "<div style=\"font-size:14px;line-height:22px\">" + text(r, japanese, 2 + static_cast<int>(r.below(4)));
        // The list sits inside the text div, which is closed only after it, so it inherits that
        // font size and line height.
        if (r.chance(0.30)) {
            b += "<ul style=\"padding-left:20px\">";
            for (int k = 0; k < 3; ++k) b += "<li>" + link(r, text(r, japanese, 1), false) + "</li>";
            b += "</ul>";
        }
        b += "</div>";
        if (r.chance(0.25)) b += "<blockquote style=\"margin:8px 0;color:#666\">" + text(r, !japanese, 1) + "</blockquote>";
        b += "</div>";
    }
    b += "<div style=\"font-size:11px;color:#888;padding:16px\">" + text(r, japanese, 1) + " " +
         link(r, "Unsubscribe", false) + "</div></div>";
    return b;
}

// A product grid: rows of three cells with picture, name and price.
std::string product_grid(Rng& r, int rows) {
    // The grid is in Japanese whatever language the page drew, so an English title and preheader
    // can stand above it.
    std::string b = "<table width=\"600\" align=\"center\" cellpadding=\"0\" cellspacing=\"0\" "
                    "style=\"font-family:'Hiragino Kaku Gothic ProN',Meiryo,sans-serif\"><tr><td colspan=\"3\" "
                    "style=\"padding:12px;font-size:22px;font-weight:bold;color:#d93025\">" +
                    text(r, true, 1) + "</td></tr>";
    for (int i = 0; i < rows; ++i) {
        b += "<tr>";
        for (int k = 0; k < 3; ++k) {
            // Cells are numbered across rows, so inline pictures run through the 24 content ids
            // and start again at image0 in the ninth row (8 * 3 + 0 = 24). Prices run from 500 to
            // 20,499.
            b += "<td width=\"200\" valign=\"top\" align=\"center\" style=\"padding:8px;border:1px solid #e8e8e8\">" +
                 image(r, i * 3 + k, r.chance(0.30), 180) + "<p style=\"margin:6px 0;font-size:13px\">" +
                 text(r, true, 1) + "</p><p style=\"margin:0;font-size:16px;color:#d93025\"><b>&yen;" +
                 std::to_string(500 + r.below(20000)) + "</b><small>（税込）</small></p>" +
                 link(r, "購入する", true) + "</td>";
        }
        b += "</tr>";
    }
    return b + "</table>";
}

// A plain digest: paragraphs, links and little styling.
std::string digest(Rng& r, int items, bool japanese) {
    std::string b = "<div style=\"font-family:Georgia,serif;font-size:16px;line-height:1.5;max-width:680px\">";
    for (int i = 0; i < items; ++i) {
        // The whole heading sentence is the link label, followed by three to eight sentences of
        // text.
        b += "<p><strong>" + std::to_string(i + 1) + ". " + link(r, text(r, japanese, 1), false) + "</strong><br>" +
             text(r, japanese, 3 + static_cast<int>(r.below(6))) + "</p>";
    }
    return b + "</div>";
}

std::string page(std::uint64_t seed) {
    // The multiplication spreads the small consecutive seeds over the 64-bit range, wrapping on
    // overflow as unsigned arithmetic does. It binds tighter than the |, so the final 1 sets the
    // lowest bit of the product and the state is never zero, a value an xorshift generator cannot
    // leave.
    Rng r{seed * 0x9E3779B97F4A7C15ull | 1};
    const bool japanese = r.chance(0.45);
    std::string html = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                       "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><html xmlns=\"http://www.w3.org/"
                       "1999/xhtml\"><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
                       text(r, japanese, 1) + "</title>";
    html += head_styles(r);
    if (r.chance(0.30)) html += "<!--[if gte mso 9]><xml><o:OfficeDocumentSettings><o:AllowPNG/><o:PixelsPerInch>96"
                              "</o:PixelsPerInch></o:OfficeDocumentSettings></xml><![endif]-->";
    html += "</head><body style=\"margin:0;padding:0;background-color:#f4f4f4\" bgcolor=\"#f4f4f4\">";
    // A hidden preheader, as most mail tools add.
    html += "<div style=\"display:none;max-height:0;overflow:hidden\">" + text(r, japanese, 1) + "</div>";
    // Sizes skewed towards small pages, a few large ones.
    const std::size_t u = r.below(1000);
    // Cubing skews the result: u = 158 still gives 2 articles, u = 500 gives 2 + 31 = 33, and u =
    // 999 gives 2 + 249 = 251. The multiplication has to come before the integer division, or
    // small values would be lost.
    const int articles = 2 + static_cast<int>(u * u * u / 4'000'000);  // 2 .. ~250
    switch (r.below(4)) {
        case 0: html += table_layout(r, articles, japanese); break;
        case 1: html += div_layout(r, articles, japanese); break;
        // Halved because a row holds three products: 2 articles become 2 rows with 6 products, 251
        // become 126 rows with 378.
        case 2: html += product_grid(r, 1 + articles / 2); break;
        default: html += digest(r, articles, japanese); break;
    }
    // Drawn independently of the form below, so a page can have a script, a form, both or neither.
    if (r.chance(0.10)) html += "<script type=\"text/javascript\">var _t=new Image();_t.src='https://t.example/p';</script>";
    if (r.chance(0.08))
        html += "<form action=\"https://survey.example/s\" method=\"post\"><input type=\"text\" name=\"q\">"
                "<button type=\"submit\">Send</button></form>";
    // Every page ends with this hidden one-pixel remote image, so even a page whose other pictures
    // are all inline refers to something remote.
    html += "<img src=\"https://open.news.example/o/" + std::to_string(r.next()) +
            ".gif\" width=\"1\" height=\"1\" alt=\"\" style=\"display:none\"></body></html>";
    return html;
}

}  // namespace

const NewsletterCorpus& newsletter_corpus() {
    // Built on the first call and kept until the program ends. Initialisation of a local static is
    // thread-safe, so concurrent first callers wait for one build, and the returned reference can
    // be kept.
    static const NewsletterCorpus corpus = [] {
        NewsletterCorpus c;
        // Each page depends only on its own number, so raising the count adds pages at the end and
        // leaves the existing ones as they are.
        for (std::uint64_t i = 1; i <= 200; ++i) {
            c.documents.push_back(page(i));
            // Counts the HTML alone, in bytes rather than characters; the image list is not
            // included.
            c.bytes += c.documents.back().size();
        }
        // One entry for each id that image() can produce. The ids here are in angle brackets, as
        // in a Content-ID header, while the pages write them bare after "cid:", so a lookup has to
        // allow for the brackets.
        for (int i = 0; i < 24; ++i)
            c.inline_images.emplace_back("<image" + std::to_string(i) + "@mail.example>",
                                         "mail-cid://localhost/" + std::to_string(40000000 + i));
        return c;
    }();
    return corpus;
}

}  // namespace test
