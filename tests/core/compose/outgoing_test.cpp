/*
 * Stores a draft with one staged file in a temporary mail database and checks the outgoing mail
 * made from it, field by field and then as raw text. The same DraftRow is changed in place
 * afterwards to reach the two failures, so the later steps depend on what the earlier ones left in
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/sentences.h"
#include "core/compose/outgoing.h"
#include "core/store/staged_attachments.h"
#include "support/raw_message.h"
#include "support/temp_dir.h"

namespace core::compose {
namespace {

using core::mime::address::Participant;
using core::mime::build::build_draft_raw;
using core::mime::build::message_id_for;

namespace fs = std::filesystem;
using test::from_base64url;
using test::header;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OutgoingFromDraft, GathersTheDraftAndItsStagedFiles) {
    test::TempDir tmp;
    fs::path dir = fs::canonical(tmp.path());
    auto pool = core::store::open_pool(dir / "mail.db").value();
    auto conn = pool.get().value();
    core::store::Connection& c = *conn;
    ASSERT_TRUE(c.execute("INSERT INTO accounts (id) VALUES ('me@example.com')"));
    test::write_file(dir / "見積書.pdf", "%PDF-1.7");
    namespace sa = core::store::staged_attachments;
    auto refs = sa::stage_batch(c, "me@example.com", "d1", {dir / "見積書.pdf"}).value();

    core::store::drafts::DraftRow d;
    d.local_id = "d1";
    d.mode = "reply";
    d.to_json = R"([{"name":"山田","email":"taro@example.jp"}])";
    // Unreadable JSON in a recipient column must give an empty list, not an error; the cc check
    // below relies on it.
    d.cc_json = "not json";
    d.subject = "Re: 見積";
    d.in_reply_to_message_id = "<m1@example.jp>";
    d.references = "<m0@example.jp> <m1@example.jp>";
    d.attachments_json = nlohmann::ordered_json(refs).dump();
    auto mail = outgoing_from_draft(c, "me@example.com", d);
    ASSERT_TRUE(mail) << mail.error().text();
    // The account id serves as both name and address of the sender.
    EXPECT_EQ(mail->from, (Participant{"me@example.com", "me@example.com"}));
    EXPECT_EQ(mail->to, (std::vector<Participant>{{"山田", "taro@example.jp"}}));
    EXPECT_TRUE(mail->cc.empty());
    EXPECT_TRUE(mail->bcc.empty());
    EXPECT_EQ(mail->subject, "Re: 見積");
    EXPECT_EQ(mail->html, "");
    EXPECT_EQ(mail->message_id, message_id_for("d1"));
    EXPECT_EQ(mail->in_reply_to, d.in_reply_to_message_id);
    EXPECT_EQ(mail->references, d.references);
    ASSERT_EQ(mail->attachments.size(), 1u);
    EXPECT_EQ(mail->attachments[0].filename, "見積書.pdf");
    EXPECT_EQ(mail->attachments[0].data, bytes_of("%PDF-1.7"));
    auto raw = build_draft_raw(*mail);
    ASSERT_TRUE(raw);
    // Building twice from one draft must give the same Message-ID, because it is derived from the
    // local id and not made afresh.
    auto again = build_draft_raw(outgoing_from_draft(c, "me@example.com", d).value()).value();
    EXPECT_EQ(header(from_base64url(*raw), "Message-ID"), header(from_base64url(again), "Message-ID"));

    // An entry with a handle alone is rejected with the reselect text, not skipped, so no mail is
    // built with that file missing.
    d.attachments_json = R"([{"handle":"x"}])";
    EXPECT_EQ(outgoing_from_draft(c, "me@example.com", d).error().text(), "invariant: " + std::string(commands::sentences::store::kReselectText));
    // Valid references again, so that the changed local id is the one reason for the next failure.
    d.attachments_json = nlohmann::ordered_json(refs).dump();
    d.local_id = "d2";  // the staged file belongs to d1
    EXPECT_TRUE(outgoing_from_draft(c, "me@example.com", d).error().text().starts_with("sqlite: "));
}

}  // namespace
}  // namespace core::compose
