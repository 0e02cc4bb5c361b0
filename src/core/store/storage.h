// How much disk the mail store occupies, and giving space back: WAL
// checkpoints, the marked reclaim (vacuum and full-text rebuild) repeated at
// start-up while owed, and the two sentences a failed maintenance shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/store/mail_db.h"

namespace core::store::storage {

inline constexpr const char* kNoLocationText = "保存データの場所を確認できません";
inline constexpr const char* kTooLargeText = "保存容量が大きすぎます";
inline constexpr const char* kBusyText =
    "保存データが使用中のため整理を完了できませんでした。同期が落ち着いてから、もう一度お試しください。";
inline constexpr const char* kInTransactionText = "保存領域の整理はトランザクション外で実行してください";
inline constexpr const char* kFailedText =
    "保存領域の整理を完了できませんでした。空き容量と保存先のアクセス権を確認し、もう一度お試しください。";

// The database file, its -wal and -shm companions, the attachment cache
// (cache_dir/"attachments") and the compose staging directory.
[[nodiscard]] Result<std::uint64_t> bytes(Connection& conn, const std::filesystem::path& cache_dir);
// After mail left the store: marks the reclaim owed, deletes the cache and
// staging files no row refers to any more, then reclaims; each step only
// when the one before succeeded. The marker stays set after any failure.
[[nodiscard]] Result<void> clean_up(Connection& conn, const std::filesystem::path& cache_dir);
// The orphan sweep, then a reclaim when one is owed, else a checkpoint.
[[nodiscard]] Result<void> startup(Connection& conn, const std::filesystem::path& cache_dir);
// A truncating WAL checkpoint: the database file holds everything and the
// log is emptied. Busy (a reader holds an old snapshot) fails with kBusyText.
// A clean exit runs it last.
[[nodiscard]] Result<void> checkpoint(Connection& conn);
// kBusyText for a busy or locked database, kFailedText for the rest.
std::string maintenance_error(const StoreError& error);

}  // namespace core::store::storage
