// The thread view and attachment commands against the fake Gmail service:
// the view's inline images served byte for byte through the "mail-cid"
// answer, the cache-only way beside a held lock, the stored view when Gmail
// cannot be reached, the lock free after every path; the per-sender image
// rule; opening (with the refused types) and saving attachments, cached or
// downloaded, through the dialog's answers and the file layer's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cid_protocol/cid_protocol.h"
#include "commands/messages.h"
#include "commands/messages_internal.h"
#include "commands/sentences.h"
#include "core/fs/quarantine.h"
#include "core/fs/safe_files.h"
#include "core/store/mail_db.h"
#include "core/store/messages.h"
#include "core/sync/coordinator.h"
#include "support/commands_fixture.h"
#include "support/faulty_file_ops.h"
#include "support/test_mail.h"

namespace commands {
// Failures print as the envelope the page would receive.
void PrintTo(const Reply& r, std::ostream* os) { *os << r.envelope(); }
}  // namespace commands

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::PickAnswer;
using nlohmann::json;
namespace msg = commands::messages;

constexpr const char* kAcct = "user@example.com";
// 25 MiB is 25 × 1024 × 1024 = 26214400 bytes; the size test below stores one byte more to get
// this text.
const std::string kSizeText = "io: 添付がサイズ上限を超えています（最大25MiB）";
const std::string kUnsafeText = commands::sentences::fs::kUnsafePathText;

using Part = test::MailPart;

// The default sender suits most tests; the remote image test passes its own, since the rule it
// checks goes by sender.
std::string mail(const std::string& html, const std::vector<Part>& parts,
                 const std::string& from = "Tanaka <tanaka@example.jp>") {
    return test::html_mail(html, parts, from);
}

// The length is given because the bytes contain NULs: built from the literal alone, the string
// would end at the first one. Change the text and the count must change too, here 8 + 4 + 4 + 6 =
// 22.
const std::string kPngA = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-first", 22);
// The final 0xff is not valid UTF-8, so any handling of the body as text on its way to the page
// would show up in the comparison.
const std::string kPngB = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-second\xff", 24);
const std::string kPdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n";

// Collects the inline image URLs in the order they appear in the HTML, each cut as the prefix and
// the 36 characters after it. The order matters, since the tests match the results by index to the
// images they put in the mail.
std::vector<std::string> image_urls(const std::string& html) {
    std::vector<std::string> out;
    for (std::size_t at = html.find(cid_protocol::kUrlPrefix); at != std::string::npos;
         at = html.find(cid_protocol::kUrlPrefix, at + 1))
        out.push_back(html.substr(at, cid_protocol::kUrlPrefix.size() + 36));
    return out;
}

// Copies by range, so NUL bytes in an image are kept and the result compares directly with the
// strings above.
std::string body_text(const cid_protocol::Response& r) { return {r.body.begin(), r.body.end()}; }

// Drives the commands as the page would, with the fake Gmail behind them. A test usually signs in,
// seeds a thread, opens it through get() or view(), and then looks at the reply, the request log
// and the account's lock.
class Messages : public test::CommandsFixture {
protected:
    test::fake_google::FakeGmail& gmail() { return google.gmail(); }

    commands::Reply driven(std::string_view name, json args) { return call_driven(name, std::move(args)); }
    // The account and thread are written last, over anything of the same name in `extra`, which is
    // meant for options such as cacheOnly.
    commands::Reply get(const std::string& thread, json extra = json::object()) {
        extra["account"] = kAcct;
        extra["threadId"] = thread;
        return driven("thread_get", extra);
    }
    // Prints the reply's value and parses it back, which gives a plain json that the tests can
    // index and compare. A failed reply fails the test but does not stop it, so the value may then
    // lack the expected keys.
    json view(const std::string& thread, json extra = json::object()) {
        auto r = get(thread, std::move(extra));
        EXPECT_TRUE(r.ok) << r.error;
        return json::parse(r.value.dump());
    }
    // The mails as one Gmail thread, known to the store by its row only (as
    // a synchronisation leaves a thread before it is opened).
    std::string seed(const std::vector<std::string>& mails, const std::string& account = kAcct) {
        std::optional<std::string> thread;
        for (const auto& m : mails) {
            const std::string id = gmail().add_message(account, m, {"INBOX"}, thread);
            // The id of the first mail becomes the thread's id, and the later mails are added
            // under it. With one mail, the thread and the message share an id.
            if (!thread) thread = id;
            message_ids.push_back(id);
        }
        auto r = db()->execute("INSERT INTO threads (account_id, id, subject, last_message_at) VALUES (?1, ?2, ?3, 0)",
                               account, *thread, std::string("Report"));
        EXPECT_TRUE(r) << r.error().text();
        return *thread;
    }
    // A successful probe holds the lock only as a temporary, which is gone at the end of the
    // statement, so asking does not itself keep the account locked. It looks at kAcct only; tests
    // with another account call try_lock themselves.
    bool lock_free() { return state->sync_coordinator->try_lock(kAcct).has_value(); }
    fs::path cache_dir() { return app->directory(commands::AppDir::Cache).value(); }
    // Counts what the fake service has logged since the last clear_log(), so a test that expects
    // zero must clear the log after its own preparations.
    std::size_t requests() { return google.gmail().requests().size(); }
    // Asks the protocol's responder directly with the fixture's registry, so URLs can be checked
    // without a web view.
    cid_protocol::Response serve(const std::string& url, const char* method = "GET") {
        return cid_protocol::respond(*cid_registry, cid_protocol::Request{method, url, {}, {}});
    }

    // Gmail ids of the seeded mails in order, across all calls of seed(); index 0 is the first
    // mail of the first thread.
    std::vector<std::string> message_ids;
};

// End to end: a full opening fetches the bodies and the inline images; the
// page's URLs are answered with the bytes Gmail sent; a cache-only opening
// registers fresh URLs for the same files and asks Gmail for nothing.
TEST_F(Messages, InlineImagesOfTheViewAreServedByteForByte) {
    sign_in(kAcct);
    // The second image declares its type in capitals, yet must be served as "image/png". The PDF
    // has no content id and nothing in the HTML refers to it, so it is the one part listed as an
    // attachment.
    const std::string thread = seed({mail("<p>Hi</p><img src=\"cid:a@x\"><img src=\"cid:b@x\">",
                                          {{"a.png", "image/png", kPngA, "a@x"},
                                           {"b.png", "IMAGE/PNG", kPngB, "b@x"},
                                           {"report.pdf", "application/pdf", kPdf, ""}})});
    const json v = view(thread);
    EXPECT_EQ(v["id"], thread);
    EXPECT_EQ(v["needsRemoteContent"], false);
    ASSERT_EQ(v["messages"].size(), 1u);
    const json& m = v["messages"][0];
    EXPECT_EQ(m["fetchedFull"], true);
    ASSERT_EQ(m["attachments"].size(), 1u);
    EXPECT_EQ(m["attachments"][0]["filename"], "report.pdf");
    const auto urls = image_urls(m["html"].get<std::string>());
    ASSERT_EQ(urls.size(), 2u) << m["html"];
    const std::string expected[] = {kPngA, kPngB};
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const auto r = serve(urls[i]);
        EXPECT_EQ(r.status, 200) << urls[i];
        // The headers are read by position: the content type first, then the length.
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
        EXPECT_EQ(r.headers[1].second, std::to_string(expected[i].size()));
        EXPECT_EQ(body_text(r), expected[i]);
    }
    EXPECT_TRUE(lock_free());

    // Without this the requests of the full opening would still be counted below.
    google.gmail().clear_log();
    const json again = view(thread, {{"cacheOnly", true}});
    EXPECT_EQ(requests(), 0u);
    const auto fresh = image_urls(again["messages"][0]["html"].get<std::string>());
    ASSERT_EQ(fresh.size(), 2u);
    // A second opening registers new URLs instead of handing out the old ones, and both sets
    // answer until they expire.
    EXPECT_NE(fresh[0], urls[0]);
    EXPECT_EQ(body_text(serve(fresh[1])), kPngB);
    EXPECT_EQ(body_text(serve(urls[1])), kPngB);  // the older URL lives its 30 minutes
    // One second past the 30 minutes, which are 1800 seconds. Moving the fixture's clock avoids a
    // real wait.
    clock.advance(1801s);
    EXPECT_EQ(serve(fresh[1]).status, 404);
}

TEST_F(Messages, CacheOnlyNeitherWaitsNorAsks) {
    sign_in(kAcct);
    const std::string thread = seed({mail("<p>Hi</p>", {})});
    // The test itself plays the other holder of the account's lock, so a cache-only call that
    // waited for it would not return.
    auto held = state->sync_coordinator->lock(kAcct);
    ASSERT_TRUE(held);

    const json v = view(thread, {{"cacheOnly", true}});
    // The store knows the thread by its row but has no bodies yet, so the view is empty and says
    // that a full opening is needed.
    EXPECT_EQ(v["messages"], json::array());
    EXPECT_EQ(v["needsRemoteContent"], true);
    EXPECT_EQ(requests(), 0u);
    const auto unknown = get("no-such-thread", {{"cacheOnly", true}});
    EXPECT_EQ(unknown, commands::Reply::failure("io: thread not found", commands::ErrorKind::Io));

    // The full way waits for the lock, and finds the thread once it is free.
    auto [r, pending] = responder();
    // Dispatched by hand, because get() waits for the reply and none can come while this test
    // holds the lock.
    ASSERT_FALSE(commands::dispatch(*runtime, commands::Invocation{"thread_get",
                                                                   json{{"account", kAcct}, {"threadId", thread}},
                                                                   std::move(r)}));
    // No answer and no request: the lock is taken before Gmail is asked, not merely before the
    // result is stored.
    EXPECT_FALSE(answered(pending));
    EXPECT_EQ(requests(), 0u);
    // Dropping the guard releases the lock, which lets the pending call go on.
    held.reset();
    const auto full = wait_driven(pending);
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.value["messages"][0]["fetchedFull"], true);
    EXPECT_TRUE(lock_free());
}

// Without a session or without the service the full way answers the
// stored view, with no error, and gives the lock back; so does every error.
TEST_F(Messages, TheFullWayFallsBackToTheStoreAndAlwaysFreesTheLock) {
    // Opens a known thread and then an unknown one, and probes the lock after each. The first must
    // succeed with the empty stored view, the second must fail, and neither may leave the account
    // locked.
    auto check = [&](const std::string& account, const std::string& thread) {
        const auto r = driven("thread_get", {{"account", account}, {"threadId", thread}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value["id"], thread);
        EXPECT_EQ(r.value["messages"], commands::Json::array());
        EXPECT_EQ(r.value["needsRemoteContent"], true);
        // lock_free() would not do here, as it probes kAcct and the first block uses another
        // account.
        EXPECT_TRUE(state->sync_coordinator->try_lock(account));
        EXPECT_EQ(driven("thread_get", {{"account", account}, {"threadId", "no-such-thread"}}),
                  commands::Reply::failure("io: thread not found", commands::ErrorKind::Io));
        EXPECT_TRUE(state->sync_coordinator->try_lock(account));
    };
    {
        SCOPED_TRACE("signed out");
        // Added but not signed in, so there is no session and the command must turn to the store
        // without a single request.
        add_account("out@example.com");
        check("out@example.com", seed({mail("<p>Hi</p>", {})}, "out@example.com"));
        EXPECT_EQ(requests(), 0u);
    }
    {
        SCOPED_TRACE("service stopped");
        sign_in(kAcct);
        const std::string thread = seed({mail("<p>Hi</p>", {})});
        google.stop();
        check(kAcct, thread);
    }
}

// Opening a thread tells the page of the network as its requests go, as
// the workers' requests do: an answer after an offline spell brings the
// online state, and a service that cannot be reached the offline state,
// from the first failed request on (the view then comes from the store).
TEST_F(Messages, OpeningAThreadReportsTheNetworkAsItsRequestsGo) {
    sign_in(kAcct);
    const std::string thread = seed({mail("<p>Hi</p>", {})});
    const std::string other = seed({mail("<p>Later</p>", {})});
    // Gathers every report since the start of the test, so the expected lists grow: first "false",
    // then "false", "true". A repeated report of the same state would make the list too long.
    auto reported = [&] {
        std::vector<std::string> out;
        for (const auto& e : app->events_named("net-offline")) out.push_back(e.payload);
        return out;
    };
    // Starts from the offline state, so that the first answer from Gmail is a change and must be
    // reported; "false" means no longer offline.
    ASSERT_TRUE(core::store::set_kv(*db(), "net:offline", "1"));
    EXPECT_TRUE(get(thread).ok);
    EXPECT_EQ(reported(), (std::vector<std::string>{"false"}));
    EXPECT_EQ(core::store::get_kv(*db(), "net:offline").value(), std::optional<std::string>("0"));

    google.stop();
    EXPECT_TRUE(get(other).ok);  // not fetched yet: asks Gmail
    EXPECT_EQ(reported(), (std::vector<std::string>{"false", "true"}));
    EXPECT_EQ(core::store::get_kv(*db(), "net:offline").value(), std::optional<std::string>("1"));
    EXPECT_TRUE(lock_free());
}

TEST_F(Messages, GmailErrorsAreAnsweredAndFreeTheLock) {
    sign_in(kAcct);
    const std::string thread = seed({mail("<p>Hi</p>", {})});
    // A row for a thread that Gmail does not have: the store lets the command begin, and the
    // service answers "not found". Such an answer is passed on as an error, unlike an unreachable
    // service, which falls back to the stored view.
    exec("INSERT INTO threads (account_id, id, subject, last_message_at) VALUES ('user@example.com', '18c000000000dead', 's', 0)");
    EXPECT_EQ(get("18c000000000dead"), commands::Reply::failure("not found", commands::ErrorKind::Gmail));
    EXPECT_TRUE(lock_free());
    gmail().inject({test::fake_google::GmailFault::Unauthorized, -1});
    // This thread has not been opened before, so the call has to ask Gmail and meets the injected
    // fault.
    EXPECT_EQ(get(thread), commands::Reply::failure("unauthorized", commands::ErrorKind::Auth));
    EXPECT_TRUE(lock_free());
    gmail().clear_faults();
    gmail().clear_log();
}

// A missing list, a null and an empty one allow nothing; the message's own
// id shows its remote images, and so does the sender rule once written.
TEST_F(Messages, RemoteImagesFollowTheListAndTheSenderRule) {
    sign_in(kAcct);
    const std::string thread =
        seed({mail("<p>Hi</p><img src=\"https://images.example.org/p.png\">", {}, "Shop <news@shop.example>")});
    // Written before the first opening. With this value the image counts as blocked unless the
    // list or the sender rule allows it, which is what the cases below rely on.
    exec("INSERT INTO kv (key, value) VALUES ('images:auto', '0')");
    // This full opening stores the body, so that the cache-only rounds below have a message to
    // show.
    ASSERT_TRUE(view(thread)["messages"][0]["fetchedFull"]);
    const std::string id = message_ids[0];
    struct Case {
        const char* name;
        json extra;
        int blocked;
    };
    // The mail has one remote image, so `blocked` is 1 or 0. The table is built after seeding
    // because the last row needs the message's real id.
    const Case cases[] = {
        {"missing", json::object(), 1},
        {"null", {{"allowedRemoteMessageIds", nullptr}}, 1},
        {"empty", {{"allowedRemoteMessageIds", json::array()}}, 1},
        {"another message", {{"allowedRemoteMessageIds", {"m-other"}}}, 1},
        {"this message", {{"allowedRemoteMessageIds", {id}}}, 0},
    };
    for (const auto& c : cases)
        for (bool cache_only : {true, false}) {
            // A copy, so that the cacheOnly flag of the first round does not carry over to the
            // second.
            json extra = c.extra;
            if (cache_only) extra["cacheOnly"] = true;
            EXPECT_EQ(view(thread, extra)["messages"][0]["blockedImages"], c.blocked) << c.name << cache_only;
        }

    // Comes after the loop, since the stored rule would bring every count above down to 0. The
    // view that follows passes no list, so only the rule can account for its 0.
    EXPECT_EQ(call("images_always_allow", {{"account", kAcct}, {"messageId", id}}), commands::Reply::success(nullptr));
    EXPECT_EQ(view(thread, {{"cacheOnly", true}})["messages"][0]["blockedImages"], 0);
}

TEST_F(Messages, ImagesAlwaysAllowNeedsAStoredSender) {
    sign_in(kAcct);
    const std::string thread = seed({mail("<p>Hi</p>", {})});
    ASSERT_TRUE(view(thread)["messages"][0]["fetchedFull"]);
    // An address of blanks counts as none: a rule stored for it would not name a sender.
    exec("UPDATE messages SET from_email = '  '");
    EXPECT_EQ(call("images_always_allow", {{"account", kAcct}, {"messageId", message_ids[0]}}),
              commands::Reply::failure("invariant: 送信元アドレスがありません"));
    // Only the prefix is compared, which keeps the test free of the database's own wording.
    const auto unknown = call("images_always_allow", {{"account", kAcct}, {"messageId", "m-unknown"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.error.starts_with("sqlite: ")) << unknown.error;
}

// Only a plain name may reach the dialog. Trailing slashes and "." are skipped, so "a/./" gives
// "a", while a path ending in "..", an empty one or invalid UTF-8 gives "attachment". "..pdf" is
// an ordinary name, and a backslash is no separator on Linux, so "C:\\x\\y.doc" stays whole.
TEST(SaveName, TheLastComponentOrAttachment) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"}, {"docs/report.pdf", "report.pdf"}, {"/abs/dir/a b.txt", "a b.txt"},
        {"dir/", "dir"},              {"a/./", "a"},                     {"", "attachment"},
        {"..", "attachment"},         {"docs/..", "attachment"},         {".", "attachment"},
        {"/", "attachment"},          {"\xff\xfe.pdf", "attachment"},    {"..pdf", "..pdf"},
        {"C:\\x\\y.doc", "C:\\x\\y.doc"},
    };
    for (const auto& [given, offered] : cases) EXPECT_EQ(msg::save_name(given), offered) << given;
}

TEST(OriginUrl, TheMessageInGmailUnderItsAccount) {
    // The "@" of the address stays as it is, while a space, "/", "?" and "#" are percent-encoded,
    // as the second check shows.
    EXPECT_EQ(msg::origin_url("user@example.com", "18c0ffee"),
              "https://mail.google.com/mail/u/user@example.com/#all/18c0ffee");
    // Nothing of the parts can leave its place in the URL.
    EXPECT_EQ(msg::origin_url("a b/c?#@x", "1/../2#3"), "https://mail.google.com/mail/u/a%20b%2Fc%3F%23@x/#all/1%2F..%2F2%233");
}

// --- attachments ---

class Attachments : public Messages {
protected:
    // A signed-in account with one opened thread whose message carries
    // these attachments; answers their ids in order.
    std::vector<std::string> opened(const std::vector<Part>& parts) {
        sign_in(kAcct);
        const std::string thread = seed({mail("<p>Files</p>", parts)});
        const json v = view(thread);
        std::vector<std::string> ids;
        for (const auto& a : v["messages"][0]["attachments"]) ids.push_back(a["attachmentId"]);
        // The ids match `parts` by index only if every part is listed, so callers pass parts with
        // an empty content id, which are not inline images.
        EXPECT_EQ(ids.size(), parts.size());
        // The opening's own requests are dropped, so the counts in the tests cover opening and
        // saving attachments alone.
        gmail().clear_log();
        return ids;
    }
    // Refers to the first seeded mail, so opened() must have run; at() throws if it has not.
    json args(const std::string& attachment) {
        return {{"account", kAcct}, {"messageId", message_ids.at(0)}, {"attachmentId", attachment}};
    }
    commands::Reply open(const std::string& attachment) { return driven("attachment_open", args(attachment)); }
    // The dialog's answer has to be queued before the call that will ask for it. Pass nullopt
    // where the command must fail before it reaches the dialog.
    commands::Reply save(const std::string& attachment, std::optional<PickAnswer> answer) {
        if (answer) app->queue_pick_save(std::move(*answer));
        return driven("attachment_save", args(attachment));
    }
    static PickAnswer to(const fs::path& p) { return PickAnswer::chosen({p.string()}); }
    std::size_t downloads() { return google.gmail().count("messages.attachments.get"); }
    // Gives the path of the downloaded copy, or nullopt while there is none. A missing row also
    // gives nullopt but fails the test, so an unknown attachment is not taken for one that is
    // merely not cached.
    std::optional<std::string> cached(const std::string& attachment) {
        auto row = core::store::messages::get_attachment(*db(), kAcct, message_ids.at(0), attachment);
        EXPECT_TRUE(row && *row);
        return row && *row ? (*row)->local_path : std::nullopt;
    }
    fs::path out(const std::string& name) {
        // The root is made canonical because a destination reached through a link is refused; a
        // temporary directory behind a link would otherwise make every save fail.
        const fs::path dir = fs::canonical(root.path()) / "out";
        fs::create_directories(dir);
        return dir / name;
    }
};

TEST_F(Attachments, SaveAsksFirstAndDownloadsOnlyForAChosenPlace) {
    const auto ids = opened({{"docs/report.pdf", "application/pdf", kPdf, ""}});
    // Unknown attachment: the text, before any dialog.
    EXPECT_EQ(save("no-such-part", std::nullopt), commands::Reply::failure("添付がありません"));
    EXPECT_TRUE(app->save_dialog_names().empty());

    // Cancelled: null, nothing fetched or cached.
    EXPECT_EQ(save(ids[0], PickAnswer::cancelled()), commands::Reply::success(nullptr));
    // The PDF is known from the opened thread but its bytes are fetched only once a place has been
    // chosen.
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(cached(ids[0]));
    // A failed dialog and an entry that is no local file are their texts.
    EXPECT_EQ(save(ids[0], PickAnswer::failed("dialog gone")), commands::Reply::failure("dialog gone"));
    EXPECT_EQ(save(ids[0], PickAnswer::chosen({"https://example.com/x.pdf"})),
              commands::Reply::failure(std::string(commands::kNotALocalPathText)));
    EXPECT_EQ(requests(), 0u);

    // Chosen (as a file URL): downloaded once, copied, marked.
    const fs::path dest = out("report copy.pdf");
    // out("") ends in a slash, so the file name can follow directly. Its "%20" must be decoded,
    // since the file is looked for as "report copy.pdf".
    EXPECT_EQ(save(ids[0], PickAnswer::chosen({"file://" + out("").string() + "report%20copy.pdf"})),
              commands::Reply::success(nullptr));
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(test::read_file(dest), kPdf);
    // The attachment is called "docs/report.pdf" in the mail; the dialog is offered the last
    // component.
    for (const auto& name : app->save_dialog_names()) EXPECT_EQ(name, "report.pdf");
    // Cancelled, failed, not a local path and chosen make four; the unknown attachment did not get
    // as far as a dialog.
    EXPECT_EQ(app->save_dialog_names().size(), 4u);
    // The freedesktop origin: the message in Gmail under its account.
    char mark[256] = {};
    // The attribute comes back without a terminating NUL, so the comparison below uses the
    // returned length. A file system without user attributes gives -1.
    const ssize_t n = ::getxattr(dest.c_str(), core::fs::quarantine::kOriginAttributeName, mark, sizeof mark);
    ASSERT_GT(n, 0) << "the temporary directory keeps user attributes";
    EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)),
              "https://mail.google.com/mail/u/" + std::string(kAcct) + "/#all/" + message_ids.at(0));
    EXPECT_TRUE(lock_free());
}

TEST_F(Attachments, ACachedAttachmentNeedsNeitherGmailNorASession) {
    const auto ids = opened({{"report.pdf", "application/pdf", kPdf, ""}, {"notes.txt", "text/plain", "notes", ""}});
    // The first save downloads the PDF and leaves it in the cache, before the service and the
    // session are taken away.
    ASSERT_EQ(save(ids[0], to(out("first.pdf"))), commands::Reply::success(nullptr));
    google.stop();
    EXPECT_TRUE(state->remove_session(kAcct));

    EXPECT_EQ(save(ids[0], to(out("second.pdf"))), commands::Reply::success(nullptr));
    EXPECT_EQ(test::read_file(out("second.pdf")), kPdf);
    EXPECT_EQ(open(ids[0]), commands::Reply::success(nullptr));
    // The desktop is handed the cached file itself, not a copy, and the saves do not open
    // anything.
    EXPECT_EQ(app->opened_paths(), std::vector<fs::path>{fs::path(*cached(ids[0]))});
    // Not cached: the session is needed, after the dialog for a save.
    EXPECT_EQ(open(ids[1]), commands::Reply::failure("not signed in: user@example.com"));
    EXPECT_EQ(save(ids[1], to(out("notes.txt"))), commands::Reply::failure("not signed in: user@example.com"));
    // The place was already chosen when the missing session was noticed, yet no empty or partial
    // file is left there.
    EXPECT_FALSE(fs::exists(out("notes.txt")));
    // When signed out, opening an unknown attachment reports the missing session; the next test,
    // which is signed in, gets "attachment not found" for the same id.
    EXPECT_EQ(open("no-such-part"), commands::Reply::failure("not signed in: user@example.com"));
    EXPECT_TRUE(lock_free());
}

TEST_F(Attachments, AStoredSizeOverTheLimitIsRefusedWithoutADownload) {
    const auto ids = opened({{"big.pdf", "application/pdf", kPdf, ""}});
    // One byte over 25 MiB, in the store only. The real attachment is tiny, so the refusal can
    // come only from the recorded size, and it comes before any request.
    exec("UPDATE attachments SET size = 26214401");
    EXPECT_EQ(save(ids[0], to(out("big.pdf"))), commands::Reply::failure(kSizeText, commands::ErrorKind::Io));
    EXPECT_EQ(app->save_dialog_names().size(), 1u);  // after the dialog
    EXPECT_EQ(open(ids[0]), commands::Reply::failure(kSizeText, commands::ErrorKind::Io));
    EXPECT_EQ(open("no-such-part"), commands::Reply::failure("io: attachment not found", commands::ErrorKind::Io));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(lock_free());
}

TEST_F(Attachments, DestinationsTheFileLayerRefuses) {
    const auto ids = opened({{"report.pdf", "application/pdf", kPdf, ""}});
    // Puts the PDF in the cache first, so the refusals below concern the destination and not a
    // download.
    ASSERT_EQ(open(ids[0]), commands::Reply::success(nullptr));
    const fs::path cache_file = *cached(ids[0]);

    // A folder reached through a link.
    const fs::path real = out("real");
    fs::create_directories(real);
    fs::create_symlink(real, out("linked"));
    EXPECT_EQ(save(ids[0], to(out("linked") / "report.pdf")), commands::Reply::failure(kUnsafeText));
    // The refusal must come before anything is written through the link, so the folder behind it
    // is still empty.
    EXPECT_TRUE(fs::is_empty(real));
    // A link as the destination, to a file or to the cache file.
    const fs::path target = out("target.pdf");
    test::write_file(target, "kept");
    fs::create_symlink(target, out("link.pdf"));
    fs::create_symlink(cache_file, out("cache-link.pdf"));
    EXPECT_EQ(save(ids[0], to(out("link.pdf"))), commands::Reply::failure(kUnsafeText));
    EXPECT_EQ(save(ids[0], to(out("cache-link.pdf"))), commands::Reply::failure(kUnsafeText));
    EXPECT_EQ(test::read_file(target), "kept");
    // Neither the link's target was written nor the link itself replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(out("link.pdf")));
    // The cache file itself.
    EXPECT_EQ(save(ids[0], to(cache_file)), commands::Reply::failure(kUnsafeText));
    EXPECT_EQ(test::read_file(cache_file), kPdf);
    // A refused save onto the cache file must leave its mode at read and write for the owner only,
    // as well as its content.
    EXPECT_EQ(fs::status(cache_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(open(ids[0]), commands::Reply::success(nullptr));
}

TEST_F(Attachments, AnExistingFileIsReplacedOnlyByACompleteCopy) {
    const auto ids = opened({{"report.pdf", "application/pdf", kPdf, ""}});
    const fs::path dest = out("report.pdf");
    test::write_file(dest, "the old report");
    ASSERT_EQ(open(ids[0]), commands::Reply::success(nullptr));  // cached: the fault meets the copy alone

    {
        // The first write fails with EIO. The fault lives only in this block, so the save after it
        // writes normally.
        test::FaultyFileOps faults({test::fail_at(test::FileOp::Write, 1, EIO)});
        const auto failed = save(ids[0], to(dest));
        // Shows that the save really came to a write, and did not fail earlier for some other
        // reason.
        EXPECT_TRUE(faults.all_fired());
        ASSERT_FALSE(failed.ok);
    }
    EXPECT_EQ(test::read_file(dest), "the old report");
    // The old report is the single entry in the folder, so the failed copy has left no temporary
    // file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);

    EXPECT_EQ(save(ids[0], to(dest)), commands::Reply::success(nullptr));
    EXPECT_EQ(test::read_file(dest), kPdf);
}

// Programs, scripts, desktop entries, Windows programs, Java archives and
// packages are refused by name and by content; documents and images open.
TEST_F(Attachments, OpenRefusesWhatWouldRunAndOpensTheRest) {
    // The literal is split after "\x7f" because the "E" that follows is a hex digit and would be
    // read as part of the escape. The length is given for the sake of the NULs inside.
    const std::string elf = std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0", 20) + std::string(64, '\0');
    const std::string pe = std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16) + std::string(64, '\0');
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(16, '\0');
    struct Case {
        Part part;
        bool refused;
    };
    // Either sign is enough. "report.pdf" with the `elf` bytes is refused by its content alone,
    // "Setup.EXE" with the content "x" by its name alone and whatever its case; "notes" has no
    // extension and is caught by its "#!" line.
    const Case cases[] = {
        {{"launch.desktop", "application/octet-stream", "[Desktop Entry]\nType=Application\nExec=sh -c x\n", ""}, true},
        {{"install.sh", "text/plain", "echo hi\n", ""}, true},
        {{"report.pdf", "application/pdf", elf, ""}, true},
        {{"invoice.exe", "application/octet-stream", pe, ""}, true},
        {{"tool.jar", "application/java-archive", "PK\x03\x04", ""}, true},
        {{"update.deb", "application/octet-stream", "!<arch>\ndebian-binary   ", ""}, true},
        {{"notes", "application/octet-stream", "#!/bin/sh\nrm -rf ~\n", ""}, true},
        {{"Setup.EXE", "application/octet-stream", "x", ""}, true},
        {{"report.pdf", "application/pdf", kPdf, ""}, false},
        {{"photo.png", "image/png", png, ""}, false},
        {{"notes.txt", "text/plain", "plain notes\n", ""}, false},
    };
    std::vector<Part> parts;
    for (const auto& c : cases) parts.push_back(c.part);
    const auto ids = opened(parts);
    // Stops the test if a part is missing, since the loop below pairs ids[i] with cases[i].
    ASSERT_EQ(ids.size(), std::size(cases));
    std::vector<fs::path> expected_opened;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].part.filename);
        const auto r = open(ids[i]);
        const auto path = cached(ids[i]);
        // A refused attachment is downloaded and cached like the others; the refusal concerns
        // handing it to the desktop. The cached file has no execute permission in either case.
        ASSERT_TRUE(path);
        EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        if (cases[i].refused) {
            EXPECT_EQ(r, commands::Reply::failure(std::string(msg::kRefusedTypeText)));
        } else {
            EXPECT_EQ(r, commands::Reply::success(nullptr));
            expected_opened.push_back(*path);
        }
        // Compared after every case, so a refused file that was opened anyway is caught at its own
        // entry. The list is cumulative and keeps the order of opening.
        EXPECT_EQ(app->opened_paths(), expected_opened);
    }
    // The last case is the plain text file, whose type is accepted, so the failure comes from the
    // desktop's side and its text must reach the page unchanged.
    app->fail_open("cannot open: no application");
    EXPECT_EQ(open(ids.back()), commands::Reply::failure("cannot open: no application"));
}

}  // namespace
