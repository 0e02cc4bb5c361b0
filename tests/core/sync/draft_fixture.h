// The draft upload against the fake Gmail: the outbox fixture's store,
// sessions and clock, plus local drafts saved as the page saves them, the
// creation journal, and the request log read per local id (each draft's
// messages carry the Message-ID derived from its local id).
#pragma once

#include <nlohmann/json.hpp>

#include "core/store/draft_discard.h"
#include "core/sync/draft_recovery.h"
#include "outbox_fixture.h"
#include "support/raw_message.h"

namespace outbox_test {

namespace drafts = core::store::drafts;

class DraftFixture : public OutboxFixture {
protected:
    // Saves the draft as the page does (dirty), on `conn` (the test's own
    // connection when null); an empty `to` leaves it without a recipient.
    void save(const std::string& local_id, const std::string& subject, const std::string& to = "you@example.org",
              core::store::Connection* conn = nullptr, std::optional<std::string> remote = std::nullopt) {
        drafts::DraftRow d;
        d.local_id = local_id;
        d.remote_draft_id = std::move(remote);
        d.mode = "new";
        d.to_json = to.empty() ? "[]" : R"([{"name":"","email":")" + to + R"("}])";
        d.cc_json = "[]";
        d.bcc_json = "[]";
        d.attachments_json = "[]";
        d.subject = subject;
        d.body_html = "<p>" + subject + "</p>";
        d.updated_at = now();
        d.dirty = true;
        auto r = drafts::upsert(conn ? *conn : db.conn(), kAccount, d);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
    }

    core::store::Result<sch::DrainReport> upload(const sch::SessionFactory& f) {
        return sch::sync_dirty_drafts(db.pool(), locks, f, clock);
    }
    core::store::Result<sch::DrainReport> upload() { return upload(factory()); }
    // A cycle that must not fail.
    sch::DrainReport uploaded() {
        auto r = upload();
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r.value_or(sch::DrainReport{});
    }

    static std::string mid(const std::string& local_id) { return core::mime::build::message_id_for(local_id); }

    // The message of a logged create or update (JSON route), decoded.
    static std::string message_of(const test::fake_google::GmailRequest& r) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("message")) return {};
        return test::from_base64url(body["message"].value("raw", ""));
    }
    // The logged requests of `operation` carrying this draft's message.
    std::vector<std::string> sent_for(std::string_view operation, const std::string& local_id) const {
        std::vector<std::string> out;
        for (const auto& r : gmail.requests()) {
            if (r.operation != operation) continue;
            const auto message = message_of(r);
            if (test::header(message, "Message-ID").value_or("") == "<" + mid(local_id) + ">") out.push_back(message);
        }
        return out;
    }
    std::size_t creates(const std::string& local_id) const { return sent_for("drafts.create", local_id).size(); }
    std::size_t updates(const std::string& local_id) const { return sent_for("drafts.update", local_id).size(); }

    core::gmail::client::GmailClient client() { return {http, sessions.at(kAccount), client_options()}; }
    // The Gmail drafts carrying this draft's Message-ID (searched, so call
    // it after the request log has been read).
    std::vector<std::string> gmail_copies(const std::string& local_id) {
        auto page = client().list_drafts("rfc822msgid:" + mid(local_id), std::nullopt);
        EXPECT_TRUE(page) << (page ? "" : page.error().text());
        std::vector<std::string> ids;
        if (page)
            for (const auto& d : page->drafts) ids.push_back(d.id);
        return ids;
    }
    // The Subject of a Gmail draft's message.
    std::string gmail_subject(const std::string& draft_id) {
        auto d = client().get_draft(draft_id, core::gmail::client::MessageFormat::Full);
        EXPECT_TRUE(d) << (d ? "" : d.error().text());
        if (!d || !d->message.payload) return {};
        for (const auto& h : d->message.payload->headers)
            if (h.name == "Subject") return h.value;
        return {};
    }
    // A Gmail draft made elsewhere, carrying this draft's Message-ID.
    std::string plant(const std::string& local_id, const std::string& message_id_value = {}) {
        const std::string value = message_id_value.empty() ? "<" + mid(local_id) + ">" : message_id_value;
        return gmail.add_draft(kAccount, "From: me@example.com\r\nTo: you@example.org\r\nSubject: planted\r\n"
                                         "Message-ID: " + value + "\r\n\r\nBody.\r\n");
    }

    std::optional<drafts::DraftRow> stored(const std::string& local_id) {
        return must(drafts::get(db.conn(), kAccount, local_id));
    }
    std::int64_t generation(const std::string& local_id) {
        return db.scalar("SELECT generation FROM drafts WHERE local_id = '" + local_id + "'");
    }
    std::int64_t dirty(const std::string& local_id) {
        return db.scalar("SELECT dirty FROM drafts WHERE local_id = '" + local_id + "'");
    }
    // The journal's generation for the draft, -1 when it has no row.
    std::int64_t journal(const std::string& local_id, const std::string& account = kAccount) {
        return db.scalar("SELECT generation FROM draft_creates WHERE account_id = '" + account +
                         "' AND local_id = '" + local_id + "'");
    }
    void journal_row(const std::string& local_id, std::int64_t generation, const std::string& account = kAccount) {
        ASSERT_TRUE(db.conn().execute("INSERT INTO draft_creates(account_id, local_id, generation) VALUES (?1, ?2, ?3)",
                                      account, local_id, generation));
    }
    std::optional<std::string> tombstone(const std::string& local_id) {
        return must(core::store::get_kv(db.conn(), core::store::draft_discard::key(kAccount, local_id)));
    }
};

}  // namespace outbox_test
