// Thread-list pages read from the label rows (sparse labels) and by walking
// threads newest first (busy labels) list the same threads in the same order,
// and a list limited to some threads keeps exactly those.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <tuple>

#include "core/store/threads.h"
#include "support/temp_dir.h"

namespace core::store::threads {
namespace {

constexpr const char* kMe = "me@example.com";

struct Row {
    std::int64_t at;
    std::string id;
};

TEST(ListThreadsPaths, SparseAndBusyLabelsPageInTheSameOrder) {
    test::TempDir tmp;
    auto pool = open_pool(tmp / "mail.db").value();
    auto conn = pool.get().value();
    auto tx = Transaction::immediate(*conn).value();
    std::vector<Row> busy, sparse, category;
    for (int i = 0; i < 2300; ++i) {
        const std::string id = "t" + std::to_string(i);
        const std::int64_t at = (i * 7919) % 600;  // many equal timestamps
        ASSERT_TRUE(conn->execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                                  "VALUES (?1, ?2, 's', ?3, '[]')",
                                  kMe, id, at));
        ASSERT_TRUE(conn->execute("INSERT INTO thread_labels VALUES (?1, ?2, 'BUSY')", kMe, id));
        busy.push_back({at, id});
        if (i % 17 == 0) {
            ASSERT_TRUE(conn->execute("INSERT INTO thread_labels VALUES (?1, ?2, 'SPARSE')", kMe, id));
            sparse.push_back({at, id});
        }
        if (i % 5 == 0) {
            ASSERT_TRUE(conn->execute("INSERT INTO thread_labels VALUES (?1, ?2, 'CATEGORY_X')", kMe, id));
            if (i % 10 == 0) {
                ASSERT_TRUE(conn->execute("INSERT INTO thread_labels VALUES (?1, ?2, 'INBOX')", kMe, id));
                category.push_back({at, id});
            }
        }
        // The same thread of another account never shows.
        ASSERT_TRUE(conn->execute("INSERT INTO thread_labels VALUES ('x@example.com', ?1, 'SPARSE')", id));
    }
    ASSERT_TRUE(tx.commit());

    for (auto* list : {&busy, &sparse, &category})
        std::sort(list->begin(), list->end(),
                  [](const Row& a, const Row& b) { return std::tie(b.at, a.id) < std::tie(a.at, b.id); });

    const std::pair<const char*, std::vector<Row>*> labels[] = {{"BUSY", &busy}, {"SPARSE", &sparse},
                                                               {"CATEGORY_X", &category}};
    for (const auto& [label, expected] : labels) {
        std::vector<std::string> got;
        std::optional<ThreadListCursor> cursor;
        for (;;) {
            auto page = list_threads(*conn, kMe, label, cursor, 50);
            ASSERT_TRUE(page) << page.error().text();
            if (page->empty()) break;
            for (const auto& s : *page) got.push_back(s.id);
            cursor = ThreadCursor{page->back().last_message_at, page->back().id};
        }
        std::vector<std::string> want;
        for (const auto& r : *expected) want.push_back(r.id);
        EXPECT_EQ(got, want) << label;

        // Limited to some threads (of the label or not, a few unknown), a
        // list keeps exactly those of them, in its order, past the cursor.
        for (int stride : {1, 3, 40}) {
            std::vector<std::string> only;
            for (int i = 0; i < 2300; i += stride * 7) only.push_back("t" + std::to_string(i));
            only.push_back("unknown");
            const std::set<std::string> asked(only.begin(), only.end());
            const auto from = want.size() > 10 ? std::optional<ThreadListCursor>(ThreadCursor{expected->at(9).at, want[9]})
                                               : std::nullopt;
            std::vector<std::string> kept;
            for (std::size_t i = from ? 10 : 0; i < want.size(); ++i)
                if (asked.contains(want[i])) kept.push_back(want[i]);
            auto page = list_threads(*conn, kMe, label, from, 5000, std::span<const std::string>(only));
            ASSERT_TRUE(page) << page.error().text();
            std::vector<std::string> limited;
            for (const auto& s : *page) limited.push_back(s.id);
            EXPECT_EQ(limited, kept) << label << " every " << stride * 7;
        }

        // The integer cursor skips the rest of an equal timestamp.
        auto older = list_threads(*conn, kMe, label, ThreadListCursor{std::int64_t{300}}, 5000);
        ASSERT_TRUE(older);
        for (const auto& s : *older) EXPECT_LT(s.last_message_at, 300) << label;
        EXPECT_EQ(older->size(), static_cast<std::size_t>(std::count_if(
                                     expected->begin(), expected->end(), [](const Row& r) { return r.at < 300; })));
    }
}

}  // namespace
}  // namespace core::store::threads
