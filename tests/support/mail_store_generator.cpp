// Realistic store generation with bulk inserts through the real schema (its
// triggers fill the full-text index as synchronisation would).
#include "support/mail_store_generator.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/store/pool.h"
#include "support/xorshift.h"
#include "core/text.h"

namespace test {
namespace {

namespace cs = core::store;

using Rng = Xorshift;

// Mostly three bytes per character in UTF-8, so a Japanese body holds far fewer characters than an
// English one of the same byte size.
constexpr std::array<std::string_view, 30> kJaPhrases = {
    "いつもお世話になっております。", "先日の会議の件でご連絡いたします。", "資料を添付いたしましたのでご確認ください。",
    "来週の打ち合わせの日程について", "ご都合のよい日時をお知らせください。", "見積もりの内容を確認いたしました。",
    "大変申し訳ございませんが、", "本日中にご対応いただけますと幸いです。", "東京オフィスでの会議は午後三時からです。",
    "大阪への出張の予定が決まりました。", "契約の更新について担当者からご説明します。", "進捗をご報告いたします。",
    "提出期限は今月末となっております。", "引き続きよろしくお願いいたします。", "ご不明な点がございましたらお気軽にどうぞ。",
    "新しい案件のご相談です。", "会議室の予約を変更しました。", "先方からの返信をお待ちしております。",
    "議事録を共有いたします。", "社内の確認が取れ次第ご連絡します。", "お手数ですがご返信をお願いします。",
    "本件の担当は私が引き継ぎます。", "次回の定例は水曜日です。", "サービスのご利用ありがとうございます。",
    "キャンペーンのお知らせです。", "ポイントの有効期限が近づいています。", "ご注文の商品を発送しました。",
    "配送状況はこちらからご確認いただけます。", "パスワードの再設定が完了しました。", "今後ともよろしくお願い申し上げます。",
};
// The trailing space in each phrase is the separator, since make_body joins phrases without adding
// anything.
constexpr std::array<std::string_view, 30> kEnPhrases = {
    "Thanks for your message. ", "Please find the updated schedule below. ", "Let me know if the meeting time works for you. ",
    "The invoice for last month is attached. ", "Could you review the draft before Friday? ", "I have shared the document with the team. ",
    "We need to confirm the budget for the next quarter. ", "Sorry for the late reply. ", "The project is on track for the release. ",
    "Here are the notes from today's call. ", "Your order has been shipped. ", "Track your package with the link below. ",
    "Your subscription will renew next week. ", "Join us for the webinar on Thursday. ", "Don't miss our holiday sale. ",
    "The flight to Tokyo departs at nine. ", "Please sign the contract and send it back. ", "We are happy to welcome you aboard. ",
    "Reminder: the report is due tomorrow. ", "Can we move the review to Monday? ", "I will be out of the office until Tuesday. ",
    "Attached is the presentation for the board. ", "The server maintenance is scheduled tonight. ", "Your password was changed. ",
    "Please update your billing details. ", "Happy to help with anything else. ", "The team lunch is at noon. ",
    "Best regards, and have a great weekend. ", "Looking forward to hearing from you. ", "Kind regards. ",
};
constexpr std::array<std::string_view, 12> kJaSubjects = {
    "会議のご案内", "資料送付のお知らせ", "打ち合わせ日程の件", "見積もりについて", "出張の予定", "契約更新のご連絡",
    "進捗報告", "ご注文ありがとうございます", "発送完了のお知らせ", "キャンペーンのご案内", "定例会議の議事録", "新規案件のご相談",
};
constexpr std::array<std::string_view, 12> kEnSubjects = {
    "Meeting next week", "Updated schedule", "Quarterly budget review", "Your order has shipped", "Weekly newsletter",
    "Project status", "Contract renewal", "Team lunch", "Webinar invitation", "Travel plans", "Release notes", "Quick question",
};
// The written form goes into the display name, the romanised one into the mail address.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kJaSurnames = {{
    {"佐藤", "sato"}, {"鈴木", "suzuki"}, {"高橋", "takahashi"}, {"田中", "tanaka"}, {"伊藤", "ito"},
    {"渡辺", "watanabe"}, {"山本", "yamamoto"}, {"中村", "nakamura"}, {"小林", "kobayashi"}, {"加藤", "kato"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kJaGiven = {{
    {"太郎", "taro"}, {"花子", "hanako"}, {"健", "ken"}, {"翔太", "shota"}, {"美咲", "misaki"}, {"大輔", "daisuke"},
    {"由美", "yumi"}, {"直樹", "naoki"},
}};
constexpr std::array<std::string_view, 8> kEnSurnames = {"Smith", "Johnson", "Brown", "Taylor",
                                                         "Miller", "Davis", "Wilson", "Clark"};
constexpr std::array<std::string_view, 8> kEnGiven = {"James", "Mary", "John", "Linda", "David", "Sarah", "Michael", "Emma"};
constexpr std::array<std::string_view, 3> kJaDomains = {"example.co.jp", "example.jp", "corp.example.co.jp"};
constexpr std::array<std::string_view, 3> kEnDomains = {"example.com", "mail.example.org", "shop.example.com"};

struct Contact {
    std::string name;
    std::string email;
    bool japanese;
};

using core::text::ascii_lower;

std::vector<Contact> make_contacts() {
    std::vector<Contact> out;
    for (std::size_t d = 0; d < 3; ++d)
        for (const auto& [sj, sr] : kJaSurnames)
            for (const auto& [gj, gr] : kJaGiven)
                out.push_back({std::string(sj) + " " + std::string(gj),
                               std::string(sr) + "." + std::string(gr) + "@" + std::string(kJaDomains[d]), true});
    for (std::size_t d = 0; d < 3; ++d)
        for (auto s : kEnSurnames)
            for (auto g : kEnGiven)
                out.push_back({std::string(g) + " " + std::string(s),
                               ascii_lower(g) + "." + ascii_lower(s) + "@" + std::string(kEnDomains[d]), false});
    // Mix the two languages along the skew.
    Rng r{7};
    // Shuffles from the end down with a fixed seed, so the order of contacts is the same for every
    // shape. Senders are drawn by skewed position, which makes this order decide who writes often.
    for (std::size_t i = out.size() - 1; i > 0; --i) std::swap(out[i], out[r.below(i + 1)]);
    return out;
}

// Fills the digits from the right, four bits at a time. The fixed width of 16 with leading zeros
// makes text order equal numeric order: 255 becomes fourteen zeros followed by ff.
std::string hex_id(std::uint64_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = kHex[v & 15];
        v >>= 4;
    }
    return s;
}

// Escapes quotes and backslashes alone, so the input must hold no control characters. UTF-8 text
// passes unchanged, because no byte of a multi-byte character equals either of the two.
std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string participant_json(const Contact& c) {
    return "{\"name\":" + json_text(c.name) + ",\"email\":" + json_text(c.email) + "}";
}

// A body of roughly `chars` characters with planted words at their rates.
std::string make_body(Rng& r, bool japanese, std::size_t target_bytes) {
    std::string body;
    // The size is measured in bytes and checked before a phrase is added, so a body at 199 of 200
    // bytes still gets a whole further phrase.
    while (body.size() < target_bytes) {
        body += japanese ? kJaPhrases[r.below(kJaPhrases.size())] : kEnPhrases[r.below(kEnPhrases.size())];
        // The rates apply to each phrase added, not to each body. The language is tested first, so
        // English bodies draw no random number here.
        if (japanese && r.chance(0.015)) body += "請求書をお送りします。";
        // About three in 100,000 phrases bring in one of these words, which leaves them rare even
        // in a large store and absent from many small ones.
        if (r.chance(0.00003)) body += japanese ? "綿菓子の差し入れがあります。" : "綿菓子 for the party. ";
        if (r.chance(0.00003)) body += japanese ? "quokkaの写真です。" : "A quokka photo. ";
        if (r.chance(0.00003)) body += japanese ? "お昼は鰻丼にしましょう。" : "Lunch: 鰻丼. ";
    }
    return body;
}

std::string utf8_prefix(const std::string& s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // Steps back while the first byte cut off is a continuation byte, so no character is split. In
    // text of three-byte characters with a limit of 200, bytes 200 and 199 are continuations and
    // 198 starts a character: the result has 198 bytes, or 66 characters.
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

std::string generated_account(int index) { return "acct" + std::to_string(index) + "@example.com"; }

// Writes account by account: the labels, then for each thread its messages, their label links, the
// thread's links and last the thread row. Everything random comes from one seeded generator in a
// fixed order, so the same shape gives the same rows, and adding, removing or moving a draw
// changes what follows it.
core::store::Result<void> generate_mail_store(core::store::Connection& conn, const MailStoreShape& shape) {
    // An xorshift state of zero would never leave zero, so the lowest bit is forced on. Seeds 2
    // and 3 therefore generate the same mailbox.
    Rng r{shape.seed | 1};
    const auto contacts = make_contacts();
    // One transaction around all inserts spares SQLite a commit for every row, which would
    // dominate the time of a large store.
    auto tx = QY_TRY(cs::Transaction::immediate(conn));

    std::vector<std::string> labels = {"INBOX", "SENT", "DRAFT", "SPAM", "TRASH", "STARRED", "IMPORTANT", "UNREAD",
                                       "CATEGORY_PERSONAL", "CATEGORY_SOCIAL", "CATEGORY_PROMOTIONS",
                                       "CATEGORY_UPDATES", "CATEGORY_FORUMS"};
    // The condition looks at the list, not at i: 13 system labels plus Label_1 to Label_27 make
    // 40. The indexes 13 and 27 used further down depend on this layout.
    for (int i = 1; labels.size() < 40; ++i) labels.push_back("Label_" + std::to_string(i));

    auto ins_thread = QY_TRY(conn.prepare(
        "INSERT INTO threads (account_id, id, snippet, subject, last_message_at, message_count, is_unread, "
        "is_starred, has_attachment, participants) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    auto ins_message = QY_TRY(conn.prepare(
        "INSERT INTO messages (account_id, id, thread_id, history_id, internal_date, from_name, from_email, to_json, "
        "subject, snippet, body_text, fetched_full, size_estimate) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, 1, ?12)"));
    auto ins_tl = QY_TRY(conn.prepare("INSERT INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, ?2, ?3)"));
    auto ins_ml = QY_TRY(conn.prepare("INSERT INTO message_labels (account_id, message_id, label_id) VALUES (?1, ?2, ?3)"));

    // A fixed end of the timeline instead of the real clock, so the dates are the same on every
    // run.
    const std::int64_t now = 1'765'000'000'000;
    // Five years of 365 days in milliseconds, 157,680,000,000; the LL keeps the product out of
    // 32-bit arithmetic, where it would overflow.
    const std::int64_t span = 5LL * 365 * 24 * 3600 * 1000;
    // One counter serves the threads and messages of all accounts, so no id repeats in the store.
    std::uint64_t next_id = 0x18a0000000000000ULL;

    for (int a = 0; a < shape.accounts; ++a) {
        const std::string account = generated_account(a);
        // The first account alone is marked active.
        QY_TRY(conn.execute("INSERT INTO accounts (id, display_name, is_active) VALUES (?1, ?2, ?3)", account,
                            "Account " + std::to_string(a), a == 0 ? 1 : 0));
        for (std::size_t i = 0; i < labels.size(); ++i)
            QY_TRY(conn.execute("INSERT INTO labels (account_id, id, name, type, sort_order) VALUES (?1, ?2, ?2, ?3, ?4)",
                                account, labels[i], i < 13 ? "system" : "user", static_cast<std::int64_t>(i)));

        // The remainder goes to the first accounts, one each: 10 threads over 3 accounts give 4, 3
        // and 3. The steps below count on at least one thread per account.
        const int n_threads = shape.threads / shape.accounts + (a < shape.threads % shape.accounts ? 1 : 0);
        const int n_messages = shape.messages / shape.accounts + (a < shape.messages % shape.accounts ? 1 : 0);
        // A thread starts with one message, so a shape with fewer messages than threads still gets
        // one message per thread.
        std::vector<int> counts(static_cast<std::size_t>(n_threads), 1);
        // Gmail keeps at most 100 messages in one thread.
        for (int k = n_threads; k < n_messages; ++k) {
            // Skewed picks give a few long threads beside many short ones.
            auto& c = counts[r.skewed(static_cast<std::size_t>(n_threads))];
            if (c < 100) ++c;
            else ++counts[r.below(static_cast<std::uint64_t>(n_threads))];
        }
        // The skew above favours low indexes; spread them over time.
        for (std::size_t i = counts.size() - 1; i > 0; --i) std::swap(counts[i], counts[r.below(i + 1)]);

        for (int t = 0; t < n_threads; ++t) {
            const std::string thread_id = hex_id(next_id++);
            // One draw settles the language of the subject and of all bodies in the thread;
            // senders are drawn without regard to it.
            const bool japanese = r.chance(0.5);
            const std::string subject(japanese ? kJaSubjects[r.below(kJaSubjects.size())]
                                               : kEnSubjects[r.below(kEnSubjects.size())]);
            std::vector<std::string> tl;
            // Spam and trash exclude the other labels. The second draw applies to the remaining
            // 99%, so trash gets 1.98% of threads. The draws in the last branch are independent,
            // so a thread can end up with no label at all.
            if (r.chance(0.01)) {
                tl.push_back("SPAM");
            } else if (r.chance(0.02)) {
                tl.push_back("TRASH");
            } else {
                if (r.chance(0.75)) {
                    tl.push_back("INBOX");
                    // One draw from 0 to 99 is split by running totals into 40, 25, 20, 10 and 5
                    // percent, so an inbox thread gets exactly one category; 70 falls under 85 and
                    // means CATEGORY_UPDATES.
                    const double c = static_cast<double>(r.below(100));
                    tl.push_back(c < 40   ? "CATEGORY_PERSONAL"
                                 : c < 65 ? "CATEGORY_PROMOTIONS"
                                 : c < 85 ? "CATEGORY_UPDATES"
                                 : c < 95 ? "CATEGORY_SOCIAL"
                                          : "CATEGORY_FORUMS");
                }
                if (r.chance(0.15)) tl.push_back("SENT");
                if (r.chance(0.2)) tl.push_back("IMPORTANT");
                if (r.chance(0.1)) tl.push_back("UNREAD");
                if (r.chance(0.03)) tl.push_back("STARRED");
                // Index 13 is the first user label, and 27 of them follow from there.
                if (r.chance(0.12)) tl.push_back(labels[13 + r.skewed(27)]);
            }
            // Sorting brings equal names together, which std::unique needs to drop repeats.
            std::sort(tl.begin(), tl.end());
            tl.erase(std::unique(tl.begin(), tl.end()), tl.end());

            const int count = counts[static_cast<std::size_t>(t)];
            // Replies follow within three days each; the last one is in the past.
            std::vector<std::int64_t> gaps(static_cast<std::size_t>(count));
            std::int64_t total_gap = 0;
            // Stores the gap and adds it to the sum in one expression.
            for (auto& g : gaps) total_gap += g = static_cast<std::int64_t>(r.below(3ULL * 24 * 3600 * 1000));
            // Starts early enough for all gaps to fit before `now`. With gaps of 1 and 2 days and
            // a random offset of 10, the start lies 13 days back and the messages fall 12 and 10
            // days back.
            std::int64_t date = now - total_gap - static_cast<std::int64_t>(r.below(static_cast<std::uint64_t>(span)));
            std::string participants = "[";
            std::string last_snippet;
            for (int k = 0; k < count; ++k) {
                const Contact& from = contacts[r.skewed(contacts.size())];
                const std::string id = hex_id(next_id++);
                // The target lies between 200 and 899 bytes.
                const std::string body = make_body(r, japanese, 200 + r.below(700));
                // Overwritten in each round, so the thread row later gets the snippet of its last
                // message.
                last_snippet = utf8_prefix(body, 200);
                // Lists the senders of the first three messages; a contact drawn twice among them
                // appears twice.
                if (k < 3) participants += (k ? "," : "") + participant_json(from);
                date += gaps[static_cast<std::size_t>(k)];
                // next_id has already moved on, so the history id is the message's own number plus
                // one and grows from message to message.
                QY_TRY_VOID(ins_message.bind_all(account, id, thread_id, static_cast<std::int64_t>(next_id), date,
                                                 from.name, from.email,
                                                 "[{\"name\":\"\",\"email\":" + json_text(account) + "}]",
                                                 k ? (japanese ? "Re: " : "RE: ") + subject : subject, last_snippet,
                                                 body, static_cast<std::int64_t>(body.size() + 800)));
                QY_TRY(ins_message.run());
                // SQLite rejects new bindings on a statement that has run and was not reset.
                ins_message.reset();
                // A message carries the full label set of its thread, so the two link tables
                // agree.
                for (const auto& l : tl) {
                    QY_TRY_VOID(ins_ml.bind_all(account, id, l));
                    QY_TRY(ins_ml.run());
                    ins_ml.reset();
                }
            }
            participants += "]";
            for (const auto& l : tl) {
                QY_TRY_VOID(ins_tl.bind_all(account, thread_id, l));
                QY_TRY(ins_tl.run());
                ins_tl.reset();
            }
            // Comes after the messages because the snippet, the date of the last message and the
            // participants are known only now.
            QY_TRY_VOID(ins_thread.bind_all(account, thread_id, last_snippet, subject, date,
                                            static_cast<std::int64_t>(count), r.chance(0.1), r.chance(0.03),
                                            r.chance(0.1), participants));
            QY_TRY(ins_thread.run());
            ins_thread.reset();
        }
    }
    return tx.commit();
}

// Returns a kept store when one exists. Otherwise it builds under a temporary name and renames at
// the end, so a build that broke off is never taken for a finished store.
core::store::Result<std::filesystem::path> cached_mail_store(const std::filesystem::path& dir,
                                                             const MailStoreShape& shape) {
    // The name is the cache key. 1 account, 1000 threads, 5000 messages and seed 7 end in
    // "-1-1000-5000-7.db". A change to what the generator writes needs a new version number, or
    // old files go on being used.
    const std::string name = "quillory-store-v" + std::to_string(kMailStoreGeneratorVersion) + "-" +
                             std::to_string(shape.accounts) + "-" + std::to_string(shape.threads) + "-" +
                             std::to_string(shape.messages) + "-" + std::to_string(shape.seed) + ".db";
    const auto path = dir / name;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        // Opening migrates, so a kept store gets whatever indexes the program adds.
        QY_TRY(cs::open_pool(path, cs::PoolOptions{.max_size = 1}));
        return path;
    }
    const auto tmp = dir / (name + ".building");
    // Clears what an interrupted build left behind; otherwise the inserts would meet rows that are
    // already there.
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(tmp.string() + suffix, ec);
    {
        // The enclosing block closes the connection and then the pool before the files are touched
        // below.
        auto pool = QY_TRY(cs::open_pool(tmp, cs::PoolOptions{.max_size = 1}));
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(generate_mail_store(*conn, shape));
        // Moves everything from the write-ahead log into the main file. The log is deleted below
        // and only the main file is renamed, so rows still in the log would be lost.
        QY_TRY_VOID(conn->exec("PRAGMA main.wal_checkpoint(TRUNCATE)"));
    }
    for (auto suffix : {"-wal", "-shm"}) std::filesystem::remove(tmp.string() + suffix, ec);
    // Both names are in the same directory, so the rename stays within one file system. It sets
    // `ec` anew, so the check below sees this step alone and not the removals.
    std::filesystem::rename(tmp, path, ec);
    if (ec) return std::unexpected(core::store::StoreError(core::IoError::from_errno(ec.value())));
    return path;
}

}  // namespace test
