// Compose attachment staging: copies into the staging directory and the
// staged_attachments rows, limits, and reading the bytes back for sending.
#include "core/store/staged_attachments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <sqlite3.h>

#include "core/json.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/store/accounts.h"
#include "core/store/attachment_cache.h"
#include "core/store/draft_discard.h"
#include "core/store/messages.h"
#include "core/text.h"
#include "core/uuid.h"

namespace core::store::staged_attachments {
namespace {

namespace fs = std::filesystem;
namespace sf = core::fs::safe_files;

StoreError invariant(std::string_view text) { return StoreError::invariant(std::string(text)); }

// Reads one reference in either stored form: an object with exactly the keys handle, filename and
// mime, or an array of three strings in that order. Anything else gives none, which parse turns
// into an error for the whole list.
std::optional<AttachmentRef> ref_from_json(const nlohmann::json& j) {
    if (j.is_object()) {
        // With exactly three keys and all three names found below, there is no room for an unknown
        // key.
        if (j.size() != 3) return std::nullopt;
        auto field = [&](const char* key) -> std::optional<std::string> {
            auto it = j.find(key);
            if (it == j.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto h = field("handle"), f = field("filename"), m = field("mime");
        if (!h || !f || !m) return std::nullopt;
        return AttachmentRef{std::move(*h), std::move(*f), std::move(*m)};
    }
    if (j.is_array() && j.size() == 3 && j[0].is_string() && j[1].is_string() && j[2].is_string())
        return AttachmentRef{j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>()};
    return std::nullopt;
}

// The JSON of a stored list, refused (none) when it does not read or when an
// object in it repeats a key: a repeated key is a fault of shape too, not a
// value to pick from.
std::optional<nlohmann::json> read_unique_keys(std::string_view text) {
    // One set of keys for each object still open, innermost last. A key may therefore recur in
    // sibling or nested objects, as in [{"a":1},{"a":2}], while {"a":1,"a":2} sets the flag.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    auto seen = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open.emplace_back();
        else if (event == E::object_end && !open.empty()) open.pop_back();
        else if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        // Returning false would only drop the value from the result, so everything is kept and the
        // flag decides after the parse.
        return true;
    };
    // Without exceptions a syntax error comes back as a discarded value, tested on the next line.
    nlohmann::json j = nlohmann::json::parse(text, seen, /*allow_exceptions=*/false);
    if (j.is_discarded() || repeated) return std::nullopt;
    return j;
}

// Removes the staged files of a failed batch; their own errors do not matter.
void remove_staged(const fs::path& dir, const std::vector<AttachmentRef>& refs) {
    for (const auto& r : refs) (void)sf::remove_file(dir / r.handle);
}

// The staged references once `done` (the staging up to its commit) holds;
// otherwise the files staged so far are removed and the transaction rolled back.
[[nodiscard]] Result<std::vector<AttachmentRef>> finish(Transaction& tx, const fs::path& dir, std::vector<AttachmentRef> refs,
                                          Result<void> done) {
    // The rollback undoes rows but not files, so the files are deleted by hand. refs holds the
    // completed copies; stage_source has already removed the one it failed on. A failed commit
    // arrives here too.
    if (!done) {
        remove_staged(dir, refs);
        tx.rollback();
        return std::unexpected(done.error());
    }
    return refs;
}

// The last non-empty component of a picked path, when it is valid UTF-8.
std::string picked_name(const fs::path& path) {
    // "/home/docs/report.pdf/" gives "report.pdf". A path of slashes alone, or a name that is not
    // UTF-8, gives the fixed name, so the text stored in the row is always valid UTF-8.
    std::string_view s = path.native();
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    auto slash = s.rfind('/');
    std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name.empty() || !core::text::is_valid_utf8(name)) return "attachment";
    return std::string(name);
}

}  // namespace

// Writes the object form that ref_from_json reads back; a key added here would be refused there by
// its size check.
void to_json(nlohmann::ordered_json& j, const AttachmentRef& r) {
    j = nlohmann::ordered_json{{"handle", r.handle}, {"filename", r.filename}, {"mime", r.mime}};
}

[[nodiscard]] Result<fs::path> root(Connection& conn) {
    const char* name = sqlite3_db_filename(conn.raw(), "main");
    // SQLite gives an empty name for an in-memory or temporary database, and null when there is no
    // such database. Neither has a directory on disk to put staged files beside.
    if (name == nullptr || *name == '\0' || !core::text::is_valid_utf8(name))
        return std::unexpected(invariant(sentence(Sentence::StagedNoRoot)));
    fs::path db(name);
    fs::path parent = db.parent_path();
    if (parent.empty()) return std::unexpected(invariant(sentence(Sentence::StagedBadRoot)));
    return parent / kDirName;
}

bool canonical_handle(std::string_view text) { return attachment_cache::canonical_handle(text); }

// No text means no attachments, but text that is present must be a readable array. One bad item
// refuses the whole list, so no attachment is dropped silently. The form of the handles is left to
// validate.
[[nodiscard]] Result<std::vector<AttachmentRef>> parse(const std::optional<std::string>& json_text) {
    if (!json_text) return std::vector<AttachmentRef>{};
    auto j = read_unique_keys(*json_text);
    if (!j || !j->is_array()) return std::unexpected(invariant(sentence(Sentence::StagedReselect)));
    std::vector<AttachmentRef> out;
    out.reserve(j->size());
    for (const auto& item : *j) {
        auto r = ref_from_json(item);
        if (!r) return std::unexpected(invariant(sentence(Sentence::StagedReselect)));
        out.push_back(std::move(*r));
    }
    return out;
}

// Checks that each handle belongs to this account and draft and that the list stays within the
// size limit. Sizes come from the rows, not from the list. A handle listed twice counts twice,
// just as load reads it twice. With 20 MiB summed, a further file of 5 MiB passes and one of 6 MiB
// fails.
[[nodiscard]] Result<void> validate(Connection& conn, std::string_view account, std::string_view draft_id,
                      const std::vector<AttachmentRef>& list) {
    std::int64_t sum = 0;
    for (const auto& r : list) {
        if (!canonical_handle(r.handle)) return std::unexpected(invariant(sentence(Sentence::StagedReselect)));
        auto st = QY_TRY(
            conn.prepare("SELECT size FROM staged_attachments WHERE handle = ?1 AND account_id = ?2 AND draft_id = ?3"));
        QY_TRY_VOID(st.bind_all(r.handle, account, draft_id));
        QY_TRY_VOID(st.one());
        std::int64_t size = QY_TRY(st.int64(0));
        if (size < 0) return std::unexpected(invariant(sentence(Sentence::StagedBadSize)));
        // Each size is at most 2^63-1 and sum stays within 25 MiB before adding.
        if (size > static_cast<std::int64_t>(kMaxList) - sum)
            return std::unexpected(invariant(sentence(Sentence::AttachmentsOver25MB)));
        sum += size;
    }
    return {};
}

namespace {
// Copies an open source file into the staging area and registers it. Runs
// inside the caller's immediate transaction.
[[nodiscard]] Result<AttachmentRef> stage_source(Connection& conn, std::string_view account, std::string_view draft_id,
                                   const sf::Fd& source, std::string_view file_name, std::string_view mime_type) {
    struct stat st{};
    if (::fstat(source.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // Only an early refusal, made before anything is created. The file can still grow, so the copy
    // below has its own limit.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (size > kMaxFile) return std::unexpected(sf::too_large());

    // Sums the rows of all accounts and drafts, because kMaxTotal limits the staging area as a
    // whole. The caller's transaction keeps the figure true until the new row is in.
    auto total_st = QY_TRY(conn.prepare("SELECT COALESCE(SUM(size), 0) FROM staged_attachments"));
    QY_TRY_VOID(total_st.one());
    std::int64_t total = QY_TRY(total_st.int64(0));
    total_st.reset();
    const std::uint64_t used = total < 0 ? 0 : static_cast<std::uint64_t>(total);
    // Subtracting from a total already above the limit would wrap round to a huge unsigned number,
    // so the room is set to 0 there.
    const std::uint64_t room = used >= kMaxTotal ? 0 : kMaxTotal - used;
    if (size > room) return std::unexpected(invariant(sentence(Sentence::StagedAreaFull)));

    // The file on disk is named by the new handle. The given name is only stored in the row, so
    // its characters cannot affect the path, and equal names do not collide.
    AttachmentRef ref{core::uuid::v4(), std::string(file_name), std::string(mime_type)};
    const fs::path dir = QY_TRY(root(conn));
    if (auto made = sf::create_dir_all(dir); !made) return std::unexpected(made.error());
    const fs::path path = dir / ref.handle;
    // With exclusive, a file already under this name makes the open fail instead of being written
    // into. This return comes before the cleanup below, so that file is not deleted either.
    auto dest = sf::open(path, sf::OpenMode{.create = true, .exclusive = true});
    if (!dest) return std::unexpected(dest.error());

    // Gathers copy, sync and insert in one result, so that a failure in any of them goes through
    // the same cleanup.
    auto fill = [&]() -> Result<void> {
        auto copied = sf::bounded_copy(source.get(), dest->get(), std::min(room, kMaxFile));
        if (!copied) return std::unexpected(copied.error());
        // The data is synced before its row is inserted, so that a committed row does not refer to
        // bytes that have yet to reach the disk.
        if (auto synced = sf::full_sync(dest->get()); !synced) return std::unexpected(synced.error());
        // The row records the number of bytes copied, not the size from fstat, so the sums in
        // validate and in the total match the stored file.
        QY_TRY_VOID(conn.execute(
            "INSERT INTO staged_attachments (handle, account_id, draft_id, filename, mime, size) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            ref.handle, account, draft_id, ref.filename, ref.mime, static_cast<std::int64_t>(*copied)));
        return {};
    };
    if (auto done = fill(); !done) {
        // Closes the new file before removing it. A row needs no handling here, since the caller's
        // rollback takes it away.
        dest->reset();
        (void)sf::remove_file(path);
        return std::unexpected(done.error());
    }
    return ref;
}
}  // namespace

// Stages all the paths or none. The immediate transaction takes the write lock first, so two
// batches cannot both count on the same remaining room. An empty list of paths commits and returns
// an empty list.
[[nodiscard]] Result<std::vector<AttachmentRef>> stage_batch(Connection& conn, std::string_view account, std::string_view draft_id,
                                               const std::vector<fs::path>& paths) {
    const fs::path dir = QY_TRY(root(conn));
    auto tx = QY_TRY(Transaction::immediate(conn));
    QY_TRY_VOID(accounts::require_account(conn, account));
    QY_TRY_VOID(draft_discard::require_editable(conn, account, draft_id));

    std::vector<AttachmentRef> refs;
    auto run = [&]() -> Result<void> {
        for (const auto& path : paths) {
            auto source = sf::open_file(path);
            if (!source) return std::unexpected(source.error());
            refs.push_back(QY_TRY(stage_source(conn, account, draft_id, *source, picked_name(path),
                                               "application/octet-stream")));
            // Runs after each file, so a batch over the limit stops at the first file that exceeds
            // it and the rest are not copied. The new file is already in refs and is therefore
            // removed by finish.
            QY_TRY_VOID(validate(conn, account, draft_id, refs));
        }
        // The commit belongs to run, so that finish also removes the files when it is the commit
        // that fails.
        return tx.commit();
    };
    auto done = run();
    return finish(tx, dir, std::move(refs), std::move(done));
}

// Works as stage_batch does, but copies from the attachment cache and takes file names and types
// from the message's attachment records.
[[nodiscard]] Result<std::vector<AttachmentRef>> stage_received(Connection& conn, std::string_view account,
                                                  std::string_view draft_id, std::string_view message_id,
                                                  const fs::path& cache_dir, bool include_inline) {
    const fs::path dir = QY_TRY(root(conn));
    auto tx = QY_TRY(Transaction::immediate(conn));
    QY_TRY_VOID(accounts::require_account(conn, account));
    QY_TRY_VOID(draft_discard::require_editable(conn, account, draft_id));
    {
        // Looks up the message under this account before its attachments are listed, so an unknown
        // id is not taken for a message without attachments.
        auto st = QY_TRY(conn.prepare("SELECT id FROM messages WHERE account_id = ?1 AND id = ?2"));
        QY_TRY_VOID(st.bind_all(account, message_id));
        QY_TRY_VOID(st.one());
    }
    const auto attachments = QY_TRY(messages::list_attachments(conn, account, message_id));

    std::vector<AttachmentRef> refs;
    auto run = [&]() -> Result<void> {
        for (const auto& a : attachments) {
            if (a.is_inline && !include_inline) continue;
            // An attachment without a local path has no cached copy to stage. It fails the whole
            // call, including files already copied, so the draft does not get an incomplete set.
            if (!a.local_path) return std::unexpected(invariant(sentence(Sentence::StagedSourceMissing)));
            auto source = sf::read_cached(cache_dir, cache_dir / *a.local_path);
            if (!source) return std::unexpected(source.error());
            refs.push_back(QY_TRY(stage_source(conn, account, draft_id, *source, a.filename, a.mime_type)));
            QY_TRY_VOID(validate(conn, account, draft_id, refs));
        }
        return tx.commit();
    };
    auto done = run();
    return finish(tx, dir, std::move(refs), std::move(done));
}

[[nodiscard]] Result<std::vector<core::mime::build::OutgoingAttachment>> load(Connection& conn, std::string_view account,
                                                                std::string_view draft_id,
                                                                const std::vector<AttachmentRef>& list) {
    // One allowance shared by the whole list: after a file of 10 MiB, a limit of 25 MiB leaves 15
    // MiB for the others. It counts the bytes really read, whatever sizes the rows hold.
    std::uint64_t remaining = kMaxList;
    std::vector<core::mime::build::OutgoingAttachment> out;
    out.reserve(list.size());
    for (const auto& r : list) {
        core::mime::build::OutgoingAttachment a;
        {
            // Only the handle is used from the list. Name and type come from the row, so the
            // values recorded at staging are sent even if the list holds others.
            auto st = QY_TRY(conn.prepare(
                "SELECT filename, mime FROM staged_attachments WHERE handle = ?1 AND account_id = ?2 AND draft_id = ?3"));
            QY_TRY_VOID(st.bind_all(r.handle, account, draft_id));
            QY_TRY_VOID(st.one());
            a.filename = QY_TRY(st.text(0));
            a.mime_type = QY_TRY(st.text(1));
        }
        const fs::path dir = QY_TRY(root(conn));
        auto file = sf::open_file(dir / r.handle);
        // One missing or unreadable file fails the whole load, so the caller does not receive a
        // shortened list.
        if (!file) return std::unexpected(file.error());
        auto bytes = sf::bounded_read(std::move(*file), remaining);
        if (!bytes) return std::unexpected(bytes.error());
        // Relies on bounded_read returning at most remaining bytes; a larger result would wrap
        // this unsigned value and lift the limit for later files.
        remaining -= bytes->size();
        a.data = std::move(*bytes);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace core::store::staged_attachments
