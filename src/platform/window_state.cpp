// Reading and writing the main window's saved geometry.
#include "platform/window_state.h"

#include "core/fs/safe_files.h"
#include "core/json.h"

namespace platform::window_state {

namespace {

namespace safe_files = core::fs::safe_files;

// Stores the window's geometry as a small JSON file and restores it. save serialises with to_json
// and replaces the file; load reads at most the size limit and hands the text to parse. Reading is
// all or nothing: one missing required key or out-of-range value discards the whole state. to_json
// checks no ranges, so a width of 0 can be saved but does not load again.
constexpr std::uint64_t kFileLimit = 64 * 1024;
constexpr long long kMaxExtent = 32767;  // X11's coordinate range

std::optional<int> integer_in(const core::json::Json& v, long long lo, long long hi) {
    if (!v.is_number_integer()) return std::nullopt;
    // Compared as unsigned before the signed read: 18446744073709551615 would otherwise convert to
    // -1, which the position range accepts. The cast requires hi to be non-negative.
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(hi)) return std::nullopt;
    const long long n = v.get<long long>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<int>(n);
}

// A missing key or null is none; anything else must be an integer in range.
bool read_position(const core::json::Json& root, const char* key, std::optional<int>& out) {
    const auto it = root.find(key);
    if (it == root.end() || it->is_null()) return true;
    // A present but bad value fails the read: 40000 leaves out empty, the result is false and
    // parse gives up.
    out = integer_in(*it, -kMaxExtent, kMaxExtent);
    return out.has_value();
}

}  // namespace

std::string to_json(const WindowState& s) {
    core::json::OrderedJson j;
    j["w"] = s.width;
    j["h"] = s.height;
    // An unset coordinate is written as null, which read_position accepts as none.
    j["x"] = s.x ? core::json::OrderedJson(*s.x) : core::json::OrderedJson(nullptr);
    j["y"] = s.y ? core::json::OrderedJson(*s.y) : core::json::OrderedJson(nullptr);
    j["maximized"] = s.maximized;
    return core::json::dump(j);
}

std::optional<WindowState> parse(std::string_view text) {
    auto root = core::json::parse(text);
    if (!root || !root->is_object()) return std::nullopt;
    WindowState s;
    const auto w = root->find("w");
    const auto h = root->find("h");
    const auto m = root->find("maximized");
    if (w == root->end() || h == root->end() || m == root->end() || !m->is_boolean()) return std::nullopt;
    // Sizes start at 1, unlike positions, which may be negative: 0 and 32768 are both refused.
    const auto width = integer_in(*w, 1, kMaxExtent);
    const auto height = integer_in(*h, 1, kMaxExtent);
    if (!width || !height) return std::nullopt;
    s.width = *width;
    s.height = *height;
    s.maximized = m->get<bool>();
    if (!read_position(*root, "x", s.x) || !read_position(*root, "y", s.y)) return std::nullopt;
    return s;
}

std::optional<WindowState> load(const std::filesystem::path& dir) {
    auto fd = safe_files::open_file(dir / std::string(kFileName));
    if (!fd) return std::nullopt;
    auto bytes = safe_files::bounded_read(std::move(*fd), kFileLimit);
    if (!bytes) return std::nullopt;
    return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

[[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& dir, const WindowState& s) {
    auto written = safe_files::replace_file(dir / std::string(kFileName), to_json(s));
    if (!written) return std::unexpected("io: " + written.error().text());
    return {};
}

}  // namespace platform::window_state
