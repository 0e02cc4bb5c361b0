// Opening a thread against the fake Gmail service: full bodies and missing
// inline images are fetched once, the raw form stands in for a body the full
// form left out, offline failures give the stored view, and a complete
// thread costs no request.
#include "commands/sentences.h"
#include "core/sync/thread.h"
#include "core/sync/thread_internal.h"
#include "core/sync/thread_view.h"
#include "core/sync/thread_view_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "core/gmail/gmail_fixture.h"
#include "core/mime/build.h"
#include "core/mime/parse.h"
#include "core/store/thread_metadata.h"
#include "core/sync/queue_ops.h"
#include "support/thread_store.h"

namespace core::sync::thread {
namespace {

namespace fs = std::filesystem;
using test::fake_google::GmailFault;

// Group 1 takes 36 characters of lower-case hex digits and hyphens, the length of a UUID in text
// form. A URL whose token had upper-case letters or another length would not be counted by the
// tests.
const std::regex kCidUrl("mail-cid://localhost/([0-9a-f-]{36})");
constexpr const char* kPng = "iVBORw0KGgoAAAANSUhEUg==";  // the PNG signature and an IHDR length
// The explicit 16 is needed because the literal holds zero bytes: built from the pointer alone,
// the string would end at the first of them, after 8 bytes. `kPng` decodes to the same 16 bytes,
// so a cached image can be compared with this.
const std::string kPngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Gives the tokens in the order the images stand in the HTML, and keeps repeats, so its size is
// the number of image references that were mapped. An image left unmapped adds nothing.
std::vector<std::string> tokens_in(const std::string& html) {
    std::vector<std::string> out;
    // The iterator keeps pointing into `html`, so the string must outlive the loop. `end` is
    // default-constructed, which is how a regex iterator marks the end of the matches.
    for (std::sregex_iterator it(html.begin(), html.end(), kCidUrl), end; it != end; ++it)
        out.push_back((*it)[1].str());
    return out;
}

// An HTML message with `images` inline PNGs (cid "i<N>@example.jp") and,
// when asked, a PDF attachment.
std::string html_mail(const std::string& id, int images, bool pdf, const std::string& in_reply_to = "") {
    std::string html = "<p>Report " + id + "</p>";
    for (int i = 0; i < images; ++i) html += "<img src=\"cid:i" + std::to_string(i) + "@example.jp\">";
    std::string mail = "From: Tanaka <tanaka@example.jp>\r\nTo: user@example.com\r\nSubject: Report\r\n"
                       "Message-ID: <" + id + "@example.jp>\r\n";
    // Left out when empty, so the mail can open a conversation. The ids are passed bare, as "r1",
    // and get the same domain here as in Message-ID, which makes the two headers match.
    if (!in_reply_to.empty()) mail += "In-Reply-To: <" + in_reply_to + "@example.jp>\r\n";
    mail += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
            "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n--rel\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
    // The images go inside the multipart/related part, next to the HTML that refers to them, and
    // before the PDF. Tests that pair the stored rows with the images by index lean on this order.
    for (int i = 0; i < images; ++i) {
        const std::string n = std::to_string(i);
        mail += "--rel\r\nContent-Type: image/png; name=\"i" + n + ".png\"\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-ID: <i" + n + "@example.jp>\r\nContent-Disposition: inline; filename=\"i" + n +
                ".png\"\r\n\r\n" + kPng + "\r\n";
    }
    // The inner multipart has to be closed before the next `--mix` line, or the PDF would not be a
    // sibling of the related part.
    mail += "--rel--\r\n";
    if (pdf)
        mail += "--mix\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\nJVBERi0xLjcK\r\n";
    return mail + "--mix--\r\n";
}

// Unlike `html_mail` this always writes In-Reply-To, so a caller with no parent passes a made-up
// id such as "x". The CRLF added after `text` is part of the body, and the tests expect it back in
// `body_text`.
std::string text_mail(const std::string& id, const std::string& text, const std::string& in_reply_to) {
    return "From: User <user@example.com>\r\nTo: tanaka@example.jp\r\nSubject: Re: Report\r\nMessage-ID: <" + id +
           "@example.jp>\r\nIn-Reply-To: <" + in_reply_to +
           "@example.jp>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
}

// Drives thread opening from a mailbox that has only been synchronised. `seed` puts mails on the
// fake and stores their metadata, then `load` opens the thread and the request log shows what it
// cost. The store, the registry and `thread` are shared by the helpers, so a second `load` in the
// same test sees what the first one cached.
class LoadThread : public gmail_test::GmailFixture {
protected:
    // Every request the view made is one Gmail would take.
    void TearDown() override { expect_no_gmail_refusals(); }
    void clear_log() {
        // The check comes before the clearing because TearDown can only see refusals still in the
        // log. Tests that expect a 404 therefore empty the log through `gmail` directly.
        expect_no_gmail_refusals();
        gmail.clear_log();
    }
    // Stores the thread as synchronisation leaves it: metadata only.
    void sync_metadata(const std::string& thread) {
        // An ASSERT in this helper returns from the helper only, so after a failure here the test
        // goes on with an unsynchronised store and reports further failures. The first one is the
        // one to read.
        auto t = driven([&] { return client().get_thread(thread, gmail::client::MessageFormat::Metadata); });
        ASSERT_TRUE(t) << t.error().text();
        auto conn = store.pool().get();
        ASSERT_TRUE(conn);
        auto tx = core::store::Transaction::immediate(**conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(core::store::threads::upsert_thread_from_metadata_in_transaction(*tx, test::kStoreAccount, *t));
        ASSERT_TRUE(tx->commit());
        // The metadata request is dropped from the log, so the counts in a test begin at zero with
        // the opening itself.
        clear_log();
    }
    // A thread of the given mails in order; returns its message ids.
    std::vector<std::string> seed(const std::vector<std::string>& mails) {
        // The first mail is added without a thread id and each later one joins the thread of the
        // first. `mails` must not be empty, since `ids.front()` is read after the loop.
        std::vector<std::string> ids;
        for (const auto& m : mails)
            ids.push_back(gmail.add_message(gmail_test::kAccount, m, {"INBOX"},
                                            ids.empty() ? std::nullopt : std::optional(ids.front())));
        thread = ids.front();  // a first message starts its thread
        sync_metadata(thread);
        return ids;
    }

    ViewResult<ThreadDetail> load(const std::optional<std::vector<std::string>>& allowed = std::nullopt) {
        return driven([&] {
            return load_thread(client(), store.pool(), test::kStoreAccount, thread, store.cache_root(), registry,
                               allowed);
        });
    }
    // Fetches the bodies without the inline images. Tests use it to reach the state in between,
    // where a following `load` needs no `threads.get` but still has images to download.
    Result<void> full() {
        return driven([&] { return fetch_full(client(), store.pool(), test::kStoreAccount, thread, store.cache_root()); });
    }
    // Counts requests of all operations since the log was last cleared, so zero means that Gmail
    // was not asked for anything, not merely that no thread was fetched.
    std::size_t requests() const { return gmail.requests().size(); }

    test::ThreadStore store;
    // Kept for the whole test, so tokens handed out by one opening can still be looked up after
    // the next.
    cid_protocol::CidResourceRegistry registry{clock};
    // Set by `seed`, or by a test that adds its messages itself; `load` and `full` read it, so it
    // must be set before either is called.
    std::string thread;
};

// End to end: every inline image is fetched into the cache and registered
// to its cached file, the regular attachment waits for a download, and a
// second opening makes no request at all.
TEST_F(LoadThread, OpensAThreadWithInlineImagesAndAnAttachment) {
    const auto ids = seed({html_mail("r1", 2, true), text_mail("r2", "了解 <ok> & thanks", "r1")});

    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    // One request brings the bodies of both messages. The two attachment requests are the two
    // inline images; the PDF is not among them, and no message had to be read in its raw form.
    EXPECT_EQ(gmail.count("threads.get"), 1u);
    EXPECT_EQ(gmail.count("messages.attachments.get"), 2u);
    EXPECT_EQ(gmail.count("messages.get"), 0u);
    ASSERT_EQ(v->messages.size(), 2u);
    EXPECT_FALSE(v->needs_remote_content);
    const auto& first = v->messages[0];
    EXPECT_TRUE(first.fetched_full);
    ASSERT_TRUE(first.reply_to);
    // Three parts of this mail have rows, but only the PDF is listed to the reader, since the
    // images are shown in the body.
    ASSERT_EQ(first.attachments.size(), 1u);
    EXPECT_EQ(first.attachments[0].filename, "report.pdf");
    EXPECT_FALSE(first.attachments[0].available_offline);

    const auto tokens = tokens_in(first.html);
    ASSERT_EQ(tokens.size(), 2u) << first.html;
    auto conn = store.pool().get();
    ASSERT_TRUE(conn);
    auto rows = store::messages::list_attachments(**conn, test::kStoreAccount, ids[0]);
    ASSERT_TRUE(rows);
    // Row `i` is compared with token `i`, which holds because the image rows come first and in the
    // order of the HTML. The PDF's row follows them and is not visited.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto image = registry.get(tokens[i]);
        ASSERT_TRUE(image);
        ASSERT_TRUE((*rows)[i].local_path);
        EXPECT_EQ(image->path, fs::path(*(*rows)[i].local_path));
        EXPECT_EQ(image->mime, "image/png");
        EXPECT_EQ(test::file_bytes(image->path), kPngBytes);
        EXPECT_EQ(test::file_mode(image->path), 0600u);
    }
    EXPECT_EQ(v->messages[1].body_text, "了解 <ok> & thanks\r\n");
    // Plain text is escaped on its way into HTML, while `body_text` keeps the characters as sent.
    EXPECT_NE(v->messages[1].html.find("了解 &lt;ok&gt; &amp; thanks"), std::string::npos);

    clear_log();
    auto again = load();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(requests(), 0u);
    const auto fresh = tokens_in(again->messages[0].html);
    ASSERT_EQ(fresh.size(), 2u);
    // An opening issues new tokens even for images already cached, but old and new lead to the
    // same file. HTML from the earlier view thus keeps working next to the new one.
    EXPECT_NE(fresh[0], tokens[0]);
    EXPECT_EQ(registry.get(fresh[0])->path, registry.get(tokens[0])->path);
}

TEST_F(LoadThread, AttachmentBytesInThePayloadGoStraightToTheCache) {
    const auto ids = seed({html_mail("e1", 1, true)});
    // Has to come before `load`, which is the call that reads the payload. Both the image and the
    // PDF then arrive with the thread, which is why two files are cached without an attachment
    // request and the PDF is already available offline.
    gmail.embed_attachment_data(gmail_test::kAccount, ids[0]);
    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(gmail.count("messages.attachments.get"), 0u);
    EXPECT_FALSE(v->needs_remote_content);
    ASSERT_EQ(v->messages[0].attachments.size(), 1u);
    EXPECT_TRUE(v->messages[0].attachments[0].available_offline);
    const auto files = store.cache_files();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_EQ(test::file_mode(f), 0600u) << f;
    ASSERT_EQ(tokens_in(v->messages[0].html).size(), 1u);
}

TEST_F(LoadThread, WithTheServiceStoppedTheStoredViewComesBack) {
    seed({html_mail("s1", 1, false)});
    // Stopped only after `seed`, so the metadata is in the store. The opening then succeeds with
    // that view, and the two flags below are how a caller can tell that the bodies are still to be
    // fetched.
    google.stop();
    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->messages.size(), 1u);
    EXPECT_FALSE(v->messages[0].fetched_full);
    EXPECT_TRUE(v->needs_remote_content);
}

// Opening online stores the bodies only: a queued change the outbox has not
// sent keeps its effect on the thread's labels, so a second toggle of the
// star reads the first one's result and takes it back.
TEST_F(LoadThread, AQueuedChangeKeepsItsEffectThroughAnOnlineOpening) {
    const auto ids = seed({html_mail("q1", 0, false)});
    // Changes only the local store and its queue. Nothing in this test sends the queue, so Gmail's
    // own labels stay at INBOX throughout, as the last check confirms.
    const auto toggle = [&](std::vector<std::string> add, std::vector<std::string> remove) {
        auto conn = store.pool().get();
        ASSERT_TRUE(conn);
        const core::records::queue::Op op{core::records::queue::ModifyThread{{thread}, std::move(add), std::move(remove)}};
        ASSERT_TRUE(core::sync::queue::enqueue(**conn, test::kStoreAccount, op, true, clock.now_ms()));
    };
    const auto starred = [](const ThreadDetail& d) {
        return std::find(d.labels.begin(), d.labels.end(), "STARRED") != d.labels.end();
    };
    toggle({"STARRED"}, {});
    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->messages[0].fetched_full);  // Gmail was asked
    // The fetched thread carries Gmail's labels, which lack the star. Were the opening to store
    // them, the queued star would vanish here.
    EXPECT_TRUE(starred(*v));
    toggle({}, {"STARRED"});
    v = load();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_FALSE(starred(*v));
    EXPECT_EQ(gmail.message_labels(gmail_test::kAccount, ids[0]), std::optional(std::vector<std::string>{"INBOX"}));
}

// In contrast to a stopped service, a refused authorisation is not covered up with the stored
// view: the opening fails, so the user can be told to sign in again.
TEST_F(LoadThread, ExpiredAuthorisationIsItsText) {
    seed({html_mail("u1", 1, false)});
    gmail.inject({GmailFault::Unauthorized, -1});
    auto v = load();
    ASSERT_FALSE(v);
    ASSERT_TRUE(v.error().gmail());
    EXPECT_TRUE(v.error().gmail()->is_unauthorized_for_testing());
    EXPECT_EQ(v.error().text(), "unauthorized");
    // Nothing was stored in full.
    gmail.clear_faults();
    // Read through the function that takes no client, so it shows what is in the store and cannot
    // itself fetch the body.
    auto cached = load_cached_thread(store.pool(), test::kStoreAccount, thread, store.cache_root(), registry, {});
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->messages[0].fetched_full);
}

TEST_F(LoadThread, AThreadGoneFromGmailIsNotFound) {
    // The thread exists in the store alone, so the fake has nothing to return for it. Having a
    // stored row does not turn the failure into a stored view.
    store.add_thread("18c000000000dead", "s");
    thread = "18c000000000dead";
    auto v = load();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "not found");
    ASSERT_EQ(gmail.refusals().size(), 1u);  // the one 404 asked for
    EXPECT_EQ(gmail.refusals()[0].status, 404);
    // The expected 404 is removed here, because TearDown would otherwise report it as a refusal.
    gmail.clear_log();
}

// A body the "full" form leaves out is read from the raw form; a raw form
// that cannot stand in fails the call, with the messages before it stored.
TEST_F(LoadThread, RawFormStandsInForAnOmittedBody) {
    struct Case {
        const char* name;
        // The two levels say different things: an empty outer value leaves the fake's raw form
        // alone, an outer value holding an empty inner one removes the member, and a string
        // replaces it.
        std::optional<std::optional<std::string>> raw_member;  // none: the real raw form
        std::string error;                                      // with {} for the message id
    };
    // A well-formed mail that decodes without error but has only an image, so the failure comes
    // from the lack of text and not from the encoding.
    const std::string image_only = mime::build::base64url(
        "From: a@example.jp\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        std::string(kPng) + "\r\n");
    const Case cases[] = {
        {"raw form", std::nullopt, ""},
        {"no raw member", std::optional<std::string>{}, "message {} has no raw body"},
        {"undecodable", std::optional<std::string>{"@@@@"}, "message {} raw body: invalid base64 body"},
        {"no text or HTML", std::optional<std::string>{image_only}, "message {} raw body has no renderable content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mailbox is not emptied between cases, and each case adds two messages, so the count
        // differs each time and keeps the Message-IDs of the cases apart.
        const std::string key = std::to_string(gmail.message_ids(gmail_test::kAccount).size());
        const std::string first = gmail.add_message(gmail_test::kAccount, text_mail("a" + key, "first body", "x"),
                                                    {"INBOX"});
        const std::string second = gmail.add_message(
            gmail_test::kAccount, text_mail("b" + key, "second body from raw", "a" + key), {"INBOX"}, first);
        // Only the second message loses its text, so exactly one raw request is due, and the first
        // message shows what is kept when that request does not help.
        gmail.omit_text_data(gmail_test::kAccount, second);
        if (c.raw_member) gmail.set_raw_member(gmail_test::kAccount, second, *c.raw_member);
        thread = first;
        sync_metadata(thread);

        auto v = load();
        EXPECT_EQ(gmail.count("messages.get"), 1u);
        const auto raw_request = gmail.requests();
        for (const auto& r : raw_request) {
            if (r.operation == "messages.get") {
                EXPECT_EQ(r.query, (test::fake_google::QueryPairs{{"format", "raw"}}));
            }
        }
        // Read before the cases part, because the first message must be stored in full whether or
        // not the second could be.
        auto stored = load_cached_thread(store.pool(), test::kStoreAccount, thread, store.cache_root(), registry, {});
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->messages.size(), 2u);
        EXPECT_TRUE(stored->messages[0].fetched_full);
        if (c.error.empty()) {
            ASSERT_TRUE(v) << v.error().text();
            EXPECT_EQ(v->messages[1].body_text, "second body from raw\r\n");
            EXPECT_TRUE(v->messages[1].fetched_full);
            EXPECT_EQ(v->messages[1].from.email, "user@example.com");  // headers of the full form
            continue;
        }
        ASSERT_FALSE(v);
        ASSERT_TRUE(v.error().gmail());
        EXPECT_EQ(v.error().gmail()->kind(), gmail::error::GmailError::Kind::Invalid);
        std::string want = c.error;
        // The id is given out by the fake at run time, so the expected text can only be completed
        // here.
        want.replace(want.find("{}"), 2, second);
        EXPECT_EQ(v.error().text(), want);
        EXPECT_FALSE(stored->messages[1].fetched_full);  // the failure stored nothing of it
    }
}

// A mail forwarded as an attachment `levels` times over: each level a
// multipart/mixed of its own text and the message it forwards.
std::string forwarded_mail(const std::string& id, int levels, const std::string& in_reply_to) {
    std::string mail = "From: Origin <origin@example.jp>\r\nSubject: the first\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\nthe first text\r\n";
    // Builds from the inside out: with `levels` 2 the innermost mail is wrapped as level 1, and
    // that result as level 0, which alone gets the id and the reply header. With 0 the loop does
    // not run and the bare inner mail is returned.
    for (int level = levels; level-- > 0;) {
        // The closing "x" keeps one boundary from being the start of another: "lvl1" would also
        // match the beginning of a "lvl10" line, while "lvl1x" does not.
        const std::string b = "lvl" + std::to_string(level) + "x";
        const std::string head =
            level > 0 ? "From: Fwd <fwd@example.jp>\r\nSubject: Fwd\r\n"
                      : "From: Sato <sato@example.jp>\r\nTo: user@example.com\r\nSubject: Fwd: Report\r\n"
                        "Message-ID: <" + id + "@example.jp>\r\nIn-Reply-To: <" + in_reply_to + "@example.jp>\r\n";
        mail = head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
               "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nlevel " + std::to_string(level) + "\r\n--" + b +
               "\r\nContent-Type: message/rfc822\r\n\r\n" + mail + "\r\n--" + b + "--\r\n";
    }
    return mail;
}

// One message nested past the record decoder's budget (forwarded as an
// attachment 40 times) no longer hides its thread: it is shown with its
// headers and the text above the cut, the notice saying the rest was left
// out, and the thread's other messages read as usual.
TEST_F(LoadThread, AMessageNestedPastTheDecodersBudgetIsShownCut) {
    const auto ids = seed({html_mail("r1", 0, true), forwarded_mail("r2", 40, "r1"), text_mail("r3", "了解", "r2")});
    gmail.expand_attached_messages(gmail_test::kAccount, ids[1]);

    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(gmail.count("threads.get"), 1u);
    // The cut message still has text of its own, so it is not taken for one with an omitted body
    // and no raw form is requested.
    EXPECT_EQ(gmail.count("messages.get"), 0u);
    ASSERT_EQ(v->messages.size(), 3u);
    for (const auto& m : v->messages) EXPECT_TRUE(m.fetched_full) << m.id;

    EXPECT_NE(v->messages[0].html.find("Report r1"), std::string::npos);
    ASSERT_EQ(v->messages[0].attachments.size(), 1u);
    EXPECT_EQ(v->messages[0].attachments[0].filename, "report.pdf");
    EXPECT_EQ(v->messages[2].body_text, "了解\r\n");

    const auto& deep = v->messages[1];
    EXPECT_EQ(deep.id, ids[1]);
    EXPECT_EQ(deep.from.email, "sato@example.jp");
    EXPECT_EQ(deep.subject, "Fwd: Report");
    EXPECT_EQ(deep.message_id_header, "<r2@example.jp>");
    const std::string notice(commands::sentences::mime::BODY_OMITTED_NOTICE);
    ASSERT_TRUE(deep.body_text);
    // Level 0 is the outermost text. The notice follows what was kept, so the reader meets the
    // readable part first.
    EXPECT_TRUE(deep.body_text->starts_with("level 0")) << *deep.body_text;
    EXPECT_TRUE(deep.body_text->ends_with(notice)) << *deep.body_text;
    EXPECT_NE(deep.html.find(notice), std::string::npos);

    // Stored whole: opening it again asks Gmail nothing.
    clear_log();
    auto again = load();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(again->messages[1].body_text, deep.body_text);
}

// 128 inline downloads per request, in message and attachment order.
TEST_F(LoadThread, MissingInlineImagesAreFetched128PerRequest) {
    struct Case {
        const char* name;
        std::vector<int> images;  // per message
        bool needs_after_first;
    };
    // Both cases hold 130 images. In the first, 100 come from one message and 28 from the next,
    // leaving two that are known to be missing; in the second, the leftover two do not raise the
    // flag.
    const Case cases[] = {
        {"100 and 30", {100, 30}, true},
        {"130 in one message", {130}, false},  // the last two are beyond the 128 looked at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        std::vector<std::string> mails;
        const std::string key = std::to_string(gmail.message_ids(gmail_test::kAccount).size());
        for (std::size_t i = 0; i < c.images.size(); ++i)
            mails.push_back(html_mail("n" + key + "-" + std::to_string(i), c.images[i], false));
        std::vector<std::string> ids;
        for (const auto& m : mails)
            ids.push_back(gmail.add_message(gmail_test::kAccount, m, {"INBOX"},
                                            ids.empty() ? std::nullopt : std::optional(ids.front())));
        thread = ids.front();
        sync_metadata(thread);
        // A fresh registry for each case, so nothing registered for the previous thread is carried
        // into this one.
        registry = cid_protocol::CidResourceRegistry(clock);

        auto v = load();
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(gmail.count("messages.attachments.get"), 128u);
        EXPECT_EQ(v->needs_remote_content, c.needs_after_first);
        std::size_t mapped = 0;
        for (const auto& m : v->messages) mapped += tokens_in(m.html).size();
        // Only images with a cached file are given a URL, so the two left over are absent from the
        // count.
        EXPECT_EQ(mapped, 128u);
        auto conn = store.pool().get();
        ASSERT_TRUE(conn);
        auto first_rows = store::messages::list_attachments(**conn, test::kStoreAccount, ids[0]);
        ASSERT_TRUE(first_rows);
        for (std::size_t i = 0; i < first_rows->size(); ++i)
            EXPECT_EQ((*first_rows)[i].local_path.has_value(), i < 128) << i;

        // The next request fetches the rest, whether shown or not; then the
        // thread costs nothing.
        clear_log();
        auto next = load();
        ASSERT_TRUE(next) << next.error().text();
        // 130 less the 128 already cached. In the second case this happens although the first view
        // did not ask for more, so a false flag does not mean that nothing is left to fetch.
        EXPECT_EQ(gmail.count("messages.attachments.get"), 2u);
        EXPECT_FALSE(next->needs_remote_content);
        clear_log();
        ASSERT_TRUE(load());
        EXPECT_EQ(requests(), 0u);
    }
}

TEST_F(LoadThread, OneFailedInlineDownloadIsSkipped) {
    const auto ids = seed({html_mail("f1", 3, false)});
    // The bodies are fetched first because the fault below is aimed at one attachment id, and that
    // id is read from the stored rows.
    ASSERT_TRUE(full());
    auto conn = store.pool().get();
    ASSERT_TRUE(conn);
    auto rows = store::messages::list_attachments(**conn, test::kStoreAccount, ids[0]);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    gmail.inject({GmailFault::NotFound, -1, "messages.attachments.get", (*rows)[1].attachment_id});
    clear_log();

    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(gmail.count("threads.get"), 0u);  // the bodies are complete
    // Three requests for three images: the third is still asked for after the second has failed.
    // The failed one keeps the flag set, so it can be tried again later.
    EXPECT_EQ(gmail.count("messages.attachments.get"), 3u);
    EXPECT_TRUE(v->needs_remote_content);
    EXPECT_EQ(tokens_in(v->messages[0].html).size(), 2u);
}

TEST_F(LoadThread, AnOfflineInlineDownloadStopsTheDownloadsButNotTheView) {
    seed({html_mail("o1", 2, false)});
    ASSERT_TRUE(full());
    google.stop();
    // Called on its own, the download step reports being offline. The opening below meets the same
    // condition and drops the error, because the stored bodies are enough for a view.
    auto inline_only = driven(
        [&] { return fetch_missing_inline(client(), store.pool(), test::kStoreAccount, thread, store.cache_root()); });
    ASSERT_FALSE(inline_only);
    EXPECT_TRUE(inline_only.error().is_offline()) << inline_only.error().text();

    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->messages[0].fetched_full);
    EXPECT_TRUE(v->needs_remote_content);
}

// The row's declared size decides eligibility and the limit; the bytes
// decide the file.
TEST_F(LoadThread, DeclaredSizesThatDifferFromTheBytes) {
    const auto ids = seed({html_mail("d1", 2, true)});
    // One byte more than 8 MiB, though the real image has 16 bytes. The declared size alone rules
    // it out, so it is neither requested nor counted as missing content.
    gmail.set_declared_size(gmail_test::kAccount, ids[0], "i0.png", 8'388'609);
    gmail.set_declared_size(gmail_test::kAccount, ids[0], "i1.png", 1);
    gmail.set_declared_size(gmail_test::kAccount, ids[0], "report.pdf", 3);

    auto v = load();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(gmail.count("messages.attachments.get"), 1u);  // i1 only
    EXPECT_FALSE(v->needs_remote_content);
    EXPECT_EQ(tokens_in(v->messages[0].html).size(), 1u);
    ASSERT_EQ(v->messages[0].attachments.size(), 1u);
    // The view repeats the declared 3, while the file downloaded below has 9 bytes. A size shown
    // here is thus no measure of the file.
    EXPECT_EQ(v->messages[0].attachments[0].size, 3);

    auto pdf = driven([&] {
        return download_attachment(client(), store.pool(), test::kStoreAccount, ids[0],
                                   v->messages[0].attachments[0].attachment_id, store.cache_root());
    });
    ASSERT_TRUE(pdf) << pdf.error().text();
    EXPECT_EQ(test::file_bytes(*pdf), "%PDF-1.7\n");
}

}  // namespace
}  // namespace core::sync::thread
