// The thread view built from the store alone: the JSON the page receives,
// the image rule, the source of each rendered page, the inline-image limits
// and what makes a thread need remote content.
#include "core/sync/thread.h"
#include "core/sync/thread_internal.h"
#include "core/sync/thread_view.h"
#include "core/sync/thread_view_internal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/mime/sanitize.h"
#include "core/store/mail_db.h"
#include "support/fake_clock.h"
#include "support/thread_store.h"

namespace core::sync::thread {
namespace {

namespace fs = std::filesystem;
using test::AttachmentRow;
using test::MessageRow;

// MessageRow values that leave thread_id unset are expected to land in this thread, so most tests
// only pass this id to add_thread.
constexpr const char* kThread = "t1";
// Capture group 1 is the 36-character token, the key that registry.get() takes. The pattern checks
// the characters and the length, not where the dashes stand.
const std::regex kCidLink("mail-cid://localhost/([0-9a-f-]{36})");

// Joins the three parts of a view: rows and files go into the store, load_cached_thread reads
// them, and the registry receives the inline images. GoogleTest builds a new fixture for each
// test, so the exact registry.size() checks start from an empty registry.
class View : public ::testing::Test {
protected:
    // Returns the raw result, for tests that expect an error or load another thread. A nullopt
    // list means the request named no messages, which is a different input from an empty list,
    // though both must give the same outcome in spam.
    ViewResult<ThreadDetail> view(const std::optional<std::vector<std::string>>& allowed = std::nullopt,
                              const std::string& thread = kThread) {
        return load_cached_thread(store.pool(), test::kStoreAccount, thread, store.cache_root(), registry, allowed);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // caller gets an empty ThreadDetail and keeps running, so a test should check messages.size()
    // before it indexes.
    ThreadDetail must_view(const std::optional<std::vector<std::string>>& allowed = std::nullopt) {
        auto v = view(allowed);
        EXPECT_TRUE(v) << v.error().text();
        return v ? std::move(*v) : ThreadDetail{};
    }
    // One complete message with a remote image in its HTML.
    void remote_image_message(const std::string& id, const std::string& from = "sender@example.org") {
        // The body holds exactly one remote image, so blocked_images reads as a yes or no: 1 when
        // it was kept out, 0 when it is shown.
        MessageRow m;
        m.id = id;
        m.from_email = from;
        m.body_html = R"(<p>hi</p><img src="https://images.example.org/banner.png">)";
        store.add_message(m);
    }
    // Tokens come back in document order, repeats included. The iterator points into html while it
    // runs, but the results are copies, so passing a member of a temporary view is fine.
    static std::vector<std::string> tokens_in(const std::string& html) {
        std::vector<std::string> out;
        for (std::sregex_iterator it(html.begin(), html.end(), kCidLink), end; it != end; ++it)
            out.push_back((*it)[1].str());
        return out;
    }

    test::ThreadStore store;
    // Must stay above registry, which is built from it: members are initialised in declaration
    // order and destroyed in reverse.
    test::FakeClock clock;
    cid_protocol::CidResourceRegistry registry{clock};
};

// The whole answer for a realistic thread, byte for byte, with the random
// tokens of the inline images written as TOKEN.
TEST_F(View, GoldenThread) {
    store.add_thread(kThread, "週次ミーティングの議事録", {"Label_5", "INBOX", "IMPORTANT"});
    MessageRow first;
    first.id = "m1";
    first.internal_date = 1'700'000'000'000;
    first.from_name = "田中 太郎";
    first.from_email = "tanaka@example.jp";
    first.to_json = R"([{"name":"","email":"user@example.com"}])";
    first.cc_json = R"([{"name":"鈴木","email":"suzuki@example.jp"}])";
    first.subject = "週次ミーティングの議事録";
    first.snippet = "今週の議事録を共有します";
    // One image by Content-ID and one remote. With no images:auto value stored and no SPAM label,
    // the remote one counts as shown, so the golden page covers both kinds.
    first.body_html =
        R"(<p>今週の議事録を共有します。</p><img src="cid:logo@example.jp" alt="logo">)"
        R"(<img src="https://example.jp/banner.png">)";
    first.body_text = "今週の議事録を共有します。";
    first.message_id_header = "<m1@example.jp>";
    first.labels = {"UNREAD", "STARRED", "INBOX"};
    store.add_message(first);
    // The Content-ID equals the cid: reference in the body, which is what links the two. The
    // returned path is compared below with the one the registry holds for the token.
    const std::string logo = store.cached_inline("m1", "logo", "logo@example.jp");
    // The fields are message id, attachment id, file name, MIME type, declared size, Content-ID,
    // inline flag and cache path. The declared 12,345 differs from the 8 bytes cached on the next
    // line, so the golden text also shows which size is sent.
    store.add_attachment({"m1", "pdf", "議事録.pdf", "application/pdf", 12'345, std::nullopt, false, std::nullopt});
    store.cache_file("m1", "pdf", "%PDF-1.7");
    // Has a Content-ID but is not flagged inline, so the golden text pins how that combination is
    // treated. It is also never cached, unlike the PDF.
    store.add_attachment({"m1", "txt", "notes.txt", "text/plain", 42, "notes@example.jp", false, std::nullopt});

    MessageRow reply;
    reply.id = "m2";
    // Later than m1 by 600,000, so the reply comes second in the answer.
    reply.internal_date = 1'700'000'600'000;
    reply.from_name = std::nullopt;
    reply.from_email = "user@example.com";
    reply.to_json = R"([{"name":"田中 太郎","email":"tanaka@example.jp"}])";
    reply.subject = "Re: 週次ミーティングの議事録";
    // With no HTML body, this text takes two routes: escaped into the rendered page and unchanged
    // into bodyText. The markup characters make the two differ.
    reply.body_text = "了解です。\n<b>&</b> は不要です";
    reply.in_reply_to = "<m1@example.jp>";
    reply.references_header = "<m1@example.jp>";
    reply.message_id_header = "<m2@example.com>";
    reply.labels = {"DRAFT"};
    store.add_message(reply);

    // Kept in a named variable because the match results below point into it.
    const std::string json = to_json_text(must_view());
    std::smatch m;
    // Finds the first token only. It has to be read before the replacement below, which removes
    // the real tokens from the text.
    ASSERT_TRUE(std::regex_search(json, m, kCidLink)) << json;
    auto image = registry.get(m[1].str());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->path, fs::path(logo));
    EXPECT_EQ(image->mime, "image/png");
    // Replaces each token, since a token differs from run to run and would break a byte
    // comparison.
    const std::string normalised = std::regex_replace(json, kCidLink, "mail-cid://localhost/TOKEN");

    const fs::path golden = fs::path(QUILLORY_TEST_DATA) / "thread_view" / "golden_thread.json";
    // Setting the variable to any value, even an empty one, rewrites the file and skips the
    // comparison. To test against the golden text it must be unset.
    if (std::getenv("QUILLORY_UPDATE_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << normalised << "\n";
        GTEST_SKIP() << "golden file written";
    }
    std::string expected = test::file_bytes(golden);
    // Stops on an empty expectation, which also protects the back() call below: it is undefined on
    // an empty string.
    ASSERT_FALSE(expected.empty()) << golden;
    // Drops the single newline that the update branch appends; the JSON itself has none at its
    // end.
    if (expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(normalised, expected);
}

TEST_F(View, KeysComeInTheirOrderAndAbsentValuesAreNull) {
    store.add_thread(kThread, "s");
    MessageRow m;
    m.id = "m1";
    m.reply_to_json = std::nullopt;
    m.from_name = std::nullopt;
    m.from_email = std::nullopt;
    store.add_message(m);
    // ordered_json keeps the keys as they stand in the text. The plain json type would sort them,
    // and the order checks would then say nothing about the output.
    const auto j = nlohmann::ordered_json::parse(to_json_text(must_view()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject", "labels", "messages", "needsRemoteContent"}));
    keys.clear();
    const auto& msg = j["messages"][0];
    for (const auto& [k, v] : msg.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "threadId", "from", "to", "cc", "bcc", "replyTo",
                                              "inReplyToHeader", "subject", "snippet", "internalDate", "bodyText",
                                              "html", "messageIdHeader", "referencesHeader", "fetchedFull",
                                              "blockedImages", "rejectedImages", "resourceLimitHit", "isUnread",
                                              "isStarred", "isDraft", "attachments"}));
    EXPECT_TRUE(msg["replyTo"].is_null());  // never stored, unlike an empty list
    EXPECT_TRUE(msg["snippet"].is_null());
    EXPECT_TRUE(msg["bodyText"].is_null());
    // The sender breaks the null pattern: with both name and address absent it is still an object,
    // holding two empty strings.
    EXPECT_EQ(msg["from"], nlohmann::ordered_json::parse(R"({"name":"","email":""})"));
    // No attachment rows give an empty array, not null, so the page can loop over it without a
    // check.
    EXPECT_TRUE(msg["attachments"].is_array());
    EXPECT_TRUE(j["needsRemoteContent"].get<bool>());  // no reply-to list: not complete
}

// "images:auto" decides for senders without a standing allowance: only the
// exact text "0" switches automatic images off.
TEST_F(View, AutomaticImagesSetting) {
    struct Case {
        std::optional<std::string> value;
        bool sender_allowed;
        bool shown;
    };
    // The third case shows that a sender's allowance outranks "0". "00", "false" and the empty
    // text all leave images on, because the value is compared as text and not read as a number or
    // a boolean.
    const Case cases[] = {
        {std::nullopt, false, true}, {"0", false, false}, {"0", true, true},  {"00", false, true},
        {"false", false, true},      {"", false, true},   {"1", false, true},
    };
    store.add_thread(kThread, "s");
    remote_image_message("m1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>") + (c.sender_allowed ? " allowed" : ""));
        // Clears the allowance as well as the setting. Otherwise the allowance from the third case
        // would carry over and hide the effect of the settings after it.
        store.exec("DELETE FROM kv");
        if (c.value) store.set_kv("images:auto", *c.value);
        if (c.sender_allowed) store.set_kv(store::keys::images_allow(test::kStoreAccount, "Sender@Example.org"), "1");
        const auto v = must_view();
        ASSERT_EQ(v.messages.size(), 1u);
        EXPECT_EQ(v.messages[0].blocked_images, c.shown ? 0u : 1u);
        // Checks the page as well as the counter: a blocked image must leave no trace of its host
        // in the HTML, and a shown one must keep it.
        EXPECT_EQ(v.messages[0].html.find("images.example.org") != std::string::npos, c.shown);
    }
}

// In spam, remote images stay out whatever the setting and the sender's
// allowance, unless the request lists the message.
TEST_F(View, SpamShowsRemoteImagesOnlyForListedMessages) {
    // The label is on the thread row; the messages are given no labels of their own, so it is the
    // thread that puts them in spam.
    store.add_thread(kThread, "s", {"SPAM"});
    remote_image_message("m1");
    remote_image_message("m2");
    // Stays in force for all the cases, since the loop deletes only images:auto. Each blocked
    // image is therefore blocked in spite of an allowed sender.
    store.set_kv(store::keys::images_allow(test::kStoreAccount, "sender@example.org"), "1");
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        std::optional<std::vector<std::string>> allowed;
        bool m1_shown, m2_shown;
    };
    // An empty list behaves like no list. Listing m2 leaves m1 blocked, so a list never opens the
    // whole thread, and "M1" does not match "m1" because ids are compared exactly.
    const Case cases[] = {
        {"no list", std::nullopt, std::nullopt, false, false},
        {"empty list", std::nullopt, std::vector<std::string>{}, false, false},
        {"automatic images off", "0", std::nullopt, false, false},
        {"m2 listed", std::nullopt, std::vector<std::string>{"m2"}, false, true},
        {"listed in another case", std::nullopt, std::vector<std::string>{"M1"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.exec("DELETE FROM kv WHERE key = 'images:auto'");
        if (c.setting) store.set_kv("images:auto", *c.setting);
        const auto v = must_view(c.allowed);
        ASSERT_EQ(v.messages.size(), 2u);
        EXPECT_EQ(v.messages[0].blocked_images, c.m1_shown ? 0u : 1u);
        EXPECT_EQ(v.messages[1].blocked_images, c.m2_shown ? 0u : 1u);
    }
}

TEST_F(View, ListedMessagesShowImagesOutsideSpamToo) {
    store.add_thread(kThread, "s");
    // With automatic images off and no sender allowed, both messages would be blocked, so m1 can
    // only be shown because of the list.
    store.set_kv("images:auto", "0");
    remote_image_message("m1");
    remote_image_message("m2");
    const auto v = must_view(std::vector<std::string>{"m1"});
    EXPECT_EQ(v.messages[0].blocked_images, 0u);
    EXPECT_EQ(v.messages[1].blocked_images, 1u);
}

// The page is rendered from the HTML body, else from the text body escaped
// ampersand first inside a pre element, else from nothing; bodyText stays
// as stored.
TEST_F(View, SourceOfTheRenderedPage) {
    struct Case {
        const char* name;
        std::optional<std::string> html, text;
        std::string source;
    };
    // In the text case "&lt;" becomes "&amp;lt;" and "<d>" becomes "&lt;d&gt;". Escaping the
    // ampersand last would turn the new "&lt;d&gt;" into "&amp;lt;d&amp;gt;", and the reader would
    // see entities instead of the typed text.
    const Case cases[] = {
        {"html", "<p>x</p>", "plain", "<p>x</p>"},
        {"text only", std::nullopt, "a &lt; b & c <d>", "<pre>a &amp;lt; b &amp; c &lt;d&gt;</pre>"},
        {"no body", std::nullopt, std::nullopt, ""},
    };
    store.add_thread(kThread, "s");
    int n = 0;
    for (const auto& c : cases) {
        MessageRow m;
        m.id = "m" + std::to_string(n);
        // Each message is one unit later than the one before, so the view returns them in case
        // order and index i below matches cases[i].
        m.internal_date = 1'700'000'000'000 + n++;
        m.body_html = c.html;
        m.body_text = c.text;
        store.add_message(m);
    }
    const auto v = must_view();
    ASSERT_EQ(v.messages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        // The expected page comes from the sanitizer itself, so this pins which source is chosen
        // and not the markup the sanitizer produces.
        EXPECT_EQ(v.messages[i].html, mime::sanitize::render(cases[i].source, {}, true).html);
        EXPECT_EQ(v.messages[i].body_text, cases[i].text);
    }
    // Checks against literal text, because the comparison in the loop has the sanitizer on both
    // sides and could not tell if it altered the escaped body.
    EXPECT_NE(v.messages[1].html.find("a &amp;lt; b &amp; c &lt;d&gt;"), std::string::npos) << v.messages[1].html;
}

TEST_F(View, MessagesComeOldestFirstThenById) {
    store.add_thread(kThread, "s");
    // m3 and m1 share date 5, so the id decides between them, and m2 with date 9 comes last. m3 is
    // inserted first, so falling back on insertion order for the tie would fail.
    const std::vector<std::pair<std::string, std::int64_t>> rows{{"m3", 5}, {"m2", 9}, {"m1", 5}};
    for (const auto& [id, date] : rows) {
        MessageRow m;
        m.id = id;
        m.internal_date = date;
        store.add_message(m);
    }
    const auto v = must_view();
    ASSERT_EQ(v.messages.size(), 3u);
    EXPECT_EQ(v.messages[0].id, "m1");
    EXPECT_EQ(v.messages[1].id, "m3");
    EXPECT_EQ(v.messages[2].id, "m2");
}

TEST_F(View, AttachmentsListOnlyTheNotInlineWithTheirCacheState) {
    store.add_thread(kThread, "s");
    MessageRow m;
    m.id = "m1";
    store.add_message(m);
    MessageRow all_inline;
    all_inline.id = "m2";
    // One later than the default date, which keeps m2 at index 1.
    all_inline.internal_date += 1;
    store.add_message(all_inline);
    store.add_attachment({"m1", "a", "a.zip", "application/zip", 10, std::nullopt, false, std::nullopt});
    const std::string cached = store.cache_file("m1", "a", "zip");
    // The row records a cache path but no file is written there, so trusting the row alone would
    // wrongly report it as available offline.
    store.add_attachment({"m1", "b", "b.zip", "application/zip", 10, std::nullopt, false, "attachments/gone.zip"});
    store.add_attachment({"m1", "c", "c.zip", "application/zip", 10, std::nullopt, false, std::nullopt});
    store.cached_inline("m1", "i", "i@x");
    store.cached_inline("m2", "big", "big@x", 20'000'000);  // inline, over the inline limit
    // Sets the access and modification times to a moment in January 1970. The file was just
    // written, so without this step a refresh by the view could not be told apart from its
    // creation.
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cached.c_str(), old, 0), 0);

    const auto v = must_view();
    ASSERT_EQ(v.messages[0].attachments.size(), 3u);
    EXPECT_EQ(v.messages[0].attachments[0].attachment_id, "a");
    EXPECT_TRUE(v.messages[0].attachments[0].available_offline);
    EXPECT_FALSE(v.messages[0].attachments[1].available_offline);  // its file is gone
    EXPECT_FALSE(v.messages[0].attachments[2].available_offline);  // never downloaded
    EXPECT_TRUE(v.messages[1].attachments.empty());
    struct stat s{};
    ASSERT_EQ(::stat(cached.c_str(), &s), 0);
    EXPECT_GT(s.st_mtim.tv_sec, 1'000'000);  // looking at it refreshed it
    // The cache path is never sent.
    const std::string json = to_json_text(v);
    EXPECT_EQ(json.find(cached), std::string::npos);
    // The attachment itself is named b.zip, so a hit here could only come from its recorded cache
    // path.
    EXPECT_EQ(json.find("gone.zip\""), std::string::npos);
}

TEST_F(View, InlineImagesAreMappedToFreshTokensForTheirCachedFiles) {
    store.add_thread(kThread, "s");
    MessageRow m;
    m.id = "m1";
    // Four references with four outcomes in view: two cached images to be mapped, one cached type
    // that is refused, and one image with no cached file.
    m.body_html = R"(<img src="cid:a@x"><img src="cid:b@x"><img src="cid:svg@x"><img src="cid:none@x">)";
    store.add_message(m);
    const std::string a = store.cached_inline("m1", "a", "a@x");
    // The type has capitals and a parameter; the registry entry checked below must hold the bare
    // lower-case "image/jpeg".
    const std::string b = store.cached_inline("m1", "b", "b@x", 64, "IMAGE/JPEG; name=b.jpg");
    store.cached_inline("m1", "svg", "svg@x", 64, "image/svg+xml");  // refused by the registry
    store.add_attachment({"m1", "none", "n.png", "image/png", 10, "none@x", true, std::nullopt});  // not cached

    auto v = must_view();
    auto tokens = tokens_in(v.messages[0].html);
    ASSERT_EQ(tokens.size(), 2u) << v.messages[0].html;
    // Tokens follow the order of the references in the body, so index 0 belongs to a@x and index 1
    // to b@x.
    EXPECT_EQ(registry.get(tokens[0])->path, fs::path(a));
    EXPECT_EQ(registry.get(tokens[1])->path, fs::path(b));
    EXPECT_EQ(registry.get(tokens[1])->mime, "image/jpeg");
    // Unmapped references are dropped.
    EXPECT_EQ(v.messages[0].html.find("svg@x"), std::string::npos);
    EXPECT_EQ(v.messages[0].html.find("none@x"), std::string::npos);
    EXPECT_TRUE(v.needs_remote_content);           // one eligible image is not cached

    // Every view registers anew.
    auto again = tokens_in(must_view().messages[0].html);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[0], tokens[0]);
    // Two views with two images each. The tokens of the first view are still registered after the
    // second, so a page that is already open keeps its images.
    EXPECT_EQ(registry.size(), 4u);
}

TEST_F(View, InlineLimitIsEightMebibytesInclusive) {
    store.add_thread(kThread, "s");
    MessageRow m;
    m.id = "m1";
    m.body_html = R"(<img src="cid:at@x"><img src="cid:over@x">)";
    store.add_message(m);
    // 8 × 1024 × 1024 = 8,388,608, exactly at the limit and still mapped.
    store.cached_inline("m1", "at", "at@x", 8'388'608);
    // Declared one byte over: neither mapped (though cached) nor awaited.
    store.add_attachment({"m1", "over", "o.png", "image/png", 8'388'609, "over@x", true, std::nullopt});
    store.cache_file("m1", "over", "png");
    // Has no cached file, so it would make the thread need remote content if its size did not rule
    // it out. The row above covers the other half: cached, yet not mapped.
    store.add_attachment({"m1", "huge", "h.png", "image/png", 8'388'609, "huge@x", true, std::nullopt});

    auto v = must_view();
    EXPECT_EQ(tokens_in(v.messages[0].html).size(), 1u);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_FALSE(v.needs_remote_content);
}

// Only the first 128 eligible inline images of a message are tested and
// mapped; ineligible ones in between do not count.
TEST_F(View, The129thInlineImageIsNeitherTestedNorMapped) {
    store.add_thread(kThread, "s");
    MessageRow m;
    m.id = "m1";
    std::string html;
    // Refers to i0 up to i128, 129 images in all, so an unmapped one shows as a missing token and
    // not as a missing reference.
    for (int i = 0; i < 129; ++i) html += "<img src=\"cid:i" + std::to_string(i) + "@x\">";
    m.body_html = html;
    store.add_message(m);
    // Over the size limit and inserted first. If it used up one of the 128 places, i127 would fall
    // out and the counts below would be 127.
    store.add_attachment({"m1", "big", "big.png", "image/png", 9'000'000, "big@x", true, std::nullopt});
    for (int i = 0; i < 128; ++i) store.cached_inline("m1", "i" + std::to_string(i), "i" + std::to_string(i) + "@x");
    // Must be inserted last: the test counts on rows being taken in insertion order. Sorted as
    // text, i128 would come before i13 and land within the first 128.
    store.add_attachment({"m1", "i128", "last.png", "image/png", 10, "i128@x", true, std::nullopt});

    auto v = must_view();
    EXPECT_FALSE(v.needs_remote_content);  // the missing 129th is not looked at
    EXPECT_EQ(registry.size(), 128u);
    EXPECT_EQ(tokens_in(v.messages[0].html).size(), 128u);

    // Cached too, it still stays out of the map.
    store.cache_file("m1", "i128", "png");
    // Only the tokens in the page are counted this time, because the second view adds its own
    // registrations to the 128 already there.
    v = must_view();
    EXPECT_EQ(tokens_in(v.messages[0].html).size(), 128u);
}

TEST_F(View, WhatMakesAThreadNeedRemoteContent) {
    struct Case {
        const char* name;
        bool fetched_full;
        std::optional<std::string> reply_to;
        bool missing_inline;
        bool needs;
    };
    // The first case is the complete baseline, and each of the others changes one condition, so a
    // failure points to the rule that broke.
    const Case cases[] = {
        {"complete, images cached", true, "[]", false, false},
        {"not fetched in full", false, "[]", false, true},
        {"fetched in full without a reply-to list", true, std::nullopt, false, true},
        {"an inline image not cached", true, "[]", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string thread = "t" + std::to_string(n++);
        store.add_thread(thread, "s");
        MessageRow m;
        // The cases share one store, so each gets its own thread and a message id derived from it;
        // rows from earlier cases cannot affect later ones.
        m.id = thread + "-m";
        m.thread_id = thread;
        m.fetched_full = c.fetched_full;
        m.reply_to_json = c.reply_to;
        store.add_message(m);
        // Each case has one cached image, so "miss" is the only difference in the last one. The
        // test sets no body that refers to either, which means the need follows from the
        // attachment rows alone.
        store.cached_inline(m.id, "ok", "ok@x");
        if (c.missing_inline)
            store.add_attachment({m.id, "miss", "m.png", "image/png", 10, "miss@x", true, std::nullopt});
        // must_view() always loads kThread, so the thread of this case has to go through view().
        auto v = view(std::nullopt, thread);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(v->needs_remote_content, c.needs);
    }
}

TEST_F(View, ARowWithoutMessagesIsEmptyAndNeedsRemoteContent) {
    store.add_thread(kThread, "s", {"INBOX"});
    auto v = must_view();
    EXPECT_EQ(v.id, kThread);
    EXPECT_TRUE(v.messages.empty());
    // With no messages there is nothing that could be incomplete, so this needs its own rule: an
    // empty thread counts as not yet fetched.
    EXPECT_TRUE(v.needs_remote_content);
    EXPECT_EQ(v.labels, std::vector<std::string>{"INBOX"});
}

TEST_F(View, NoThreadRowIsThreadNotFoundWhateverItsMessages) {
    // The message is stored without a thread row. The lookup must fail on the missing row and not
    // build a thread from the messages it finds.
    MessageRow orphan;
    orphan.id = "m1";
    store.add_message(orphan);
    auto v = view();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ViewError::Kind::Store);
    EXPECT_EQ(v.error().text(), "io: thread not found");
}

TEST_F(View, ANullSubjectIsTheEmptyText) {
    store.add_thread(kThread, std::nullopt);
    auto v = must_view();
    EXPECT_EQ(v.subject, "");
    // Looks at the JSON too, where a missing subject must be an empty string and not null as for
    // snippet or bodyText.
    EXPECT_NE(to_json_text(v).find(R"("subject":"")"), std::string::npos);
}

// The cut keeps the front of the list in its order. A count above the size, 10 for five entries,
// returns the whole list, and zero returns an empty one.
TEST(PrefetchCandidates, CutToTheCount) {
    const std::vector<std::string> five{"a", "b", "c", "d", "e"};
    EXPECT_EQ(limit_prefetch_candidates(five, 3), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(limit_prefetch_candidates(five, 10), five);
    EXPECT_TRUE(limit_prefetch_candidates(five, 0).empty());
}

}  // namespace
}  // namespace core::sync::thread
