// Message HTML sanitising: the limits checked before parsing, the gumbo tree
// cleaned against the element and attribute allow-lists, the attribute and
// CSS address filters, and the page template with its policy.
#include "core/mime/sanitize.h"
#include "core/mime/sanitize_internal.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "core/mime/css.h"
#include "core/mime/email_styles.h"
#include "core/mime/parse.h"
#include "core/sentences.h"
#include "core/text.h"

namespace core::mime::sanitize {
namespace {

constexpr std::string_view kBaseStyle =
    "html{color-scheme:light}body{font:14px -apple-system,BlinkMacSystemFont,'Hiragino Sans',"
    "'Noto Sans JP',sans-serif;margin:0;overflow-wrap:break-word;color:#1f1f1f;background:#fff}"
    "img{max-width:100%}a{cursor:pointer;color:#1967d2;text-decoration:underline}";

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
using core::text::ascii_lower;
using core::text::trim_unicode;

struct ParsedUrl {
    std::string scheme;  // lower-cased
    bool has_user = false;
    bool has_password = false;
    bool has_host = false;
};

// The parts of an absolute URL that the filters look at, with the WHATWG
// preprocessing (outer C0/space trimmed, tab and newline removed). Nullopt
// for a relative or unparsable address.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    // Most addresses hold no tab or newline: they are read in place.
    std::string copy;
    std::string_view s = input;
    if (input.find_first_of("\t\n\r") != std::string_view::npos) {
        copy.reserve(input.size());
        for (char c : input)
            if (c != '\t' && c != '\n' && c != '\r') copy += c;
        s = copy;
    }

    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' ||
                            s[i] == '.'))
        ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ParsedUrl url;
    url.scheme = ascii_lower(std::string_view(s).substr(0, i));
    if (url.scheme != "http" && url.scheme != "https") return url;

    // Special scheme: any run of slashes, then the authority.
    std::size_t p = i + 1;
    while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
    std::size_t end = p;
    while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#')
        ++end;
    std::string_view authority = std::string_view(s).substr(p, end - p);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t colon = userinfo.find(':');
        url.has_user = !userinfo.substr(0, colon).empty();
        url.has_password = colon != std::string_view::npos && colon + 1 < userinfo.size();
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        for (char c : host.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return std::nullopt;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::nullopt;
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    if (host.front() != '[') {
        for (char c : host)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
                kForbidden.find(c) != std::string_view::npos)
                return std::nullopt;
    }
    if (port.size() > 5) return std::nullopt;
    unsigned long port_value = 0;
    for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        port_value = port_value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port_value > 65535) return std::nullopt;
    url.has_host = true;
    return url;
}

// Address-bearing attributes keep only absolute addresses of these schemes.
bool acceptable_link(std::string_view value) {
    auto url = parse_absolute_url(value);
    if (!url) return false;
    return url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto" ||
           url->scheme == "cid";
}

constexpr std::array<std::string_view, 75> kElements = {
    "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br",
    "caption", "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details",
    "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4",
    "h5", "h6", "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "map", "mark", "nav",
    "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike",
    "strong", "sub", "summary", "sup", "table", "tbody", "td", "th", "thead", "time", "tr", "tt",
    "u", "ul", "var", "wbr",
};

constexpr std::array<std::string_view, 6> kVoidElements = {"area", "br", "col", "hr", "img", "wbr"};

struct ElementAttributes {
    std::string_view element;
    std::vector<std::string_view> attributes;
};

const std::array<ElementAttributes, 17>& element_attributes() {
    static const std::array<ElementAttributes, 17> table = {{
        {"a", {"href", "hreflang"}},
        {"bdo", {"dir"}},
        {"blockquote", {"cite"}},
        {"q", {"cite"}},
        {"col", {"align", "char", "charoff", "span"}},
        {"colgroup", {"align", "char", "charoff", "span"}},
        {"del", {"cite", "datetime"}},
        {"ins", {"cite", "datetime"}},
        {"hr", {"align", "size", "width"}},
        {"img", {"align", "alt", "height", "src", "width"}},
        {"ol", {"start"}},
        {"table", {"align", "background", "bgcolor", "cellpadding", "cellspacing", "char",
                   "charoff", "height", "summary", "width"}},
        {"tbody", {"align", "char", "charoff"}},
        {"thead", {"align", "char", "charoff"}},
        {"tr", {"align", "char", "charoff"}},
        {"td", {"align", "background", "bgcolor", "char", "charoff", "colspan", "headers",
                "height", "rowspan", "valign", "width"}},
        {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
    }};
    return table;
}

// Appends `text` with each byte that `replacement` maps replaced, copying the
// runs between them whole.
template <class Replace>
void append_escaped(std::string_view text, std::string& out, Replace replacement) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view r = replacement(text[i]);
        if (r.empty()) continue;
        out.append(text.data() + run, i - run);
        out += r;
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

void escape_html_text(std::string_view text, std::string& out) {
    append_escaped(text, out, [](char c) -> std::string_view {
        switch (c) {
            case '&': return "&amp;";
            case '<': return "&lt;";
            case '>': return "&gt;";
            default: return {};
        }
    });
}

void escape_attribute_value(std::string_view text, std::string& out) {
    append_escaped(text, out, [](char c) -> std::string_view {
        switch (c) {
            case '&': return "&amp;";
            case '"': return "&quot;";
            case '<': return "&lt;";
            case '>': return "&gt;";
            default: return {};
        }
    });
}

// The page template up to the end of its head, without "</head><body>".
void page_head(bool allow_remote_images, std::string& out) {
    out += "<!doctype html><html><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; ";
    out += allow_remote_images ? "img-src mail-cid: https: http:;" : "img-src mail-cid:;";
    out += " style-src 'unsafe-inline'; base-uri 'none'; form-action 'none';\">"
           "<meta name=\"referrer\" content=\"no-referrer\"><style>";
    out += kBaseStyle;
    out += "</style>";
}

std::string page(bool allow_remote_images, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 700);
    page_head(allow_remote_images, out);
    out += "</head><body>";
    out += body;
    out += "</body></html>";
    return out;
}

bool too_many_start_tags(std::string_view html) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        ++pos;
        std::size_t p = pos;
        while (p < html.size() && is_ascii_ws(html[p])) ++p;
        if (p < html.size() && is_alpha(html[p]) && ++count > kMaxStartTags) return true;
    }
    return false;
}

// State of one render call: the inline-image map and the three counters.
class RenderState {
public:
    RenderState(std::span<const InlineImage> images, bool allow_remote) : allow_remote_(allow_remote) {
        std::size_t n = std::min(images.size(), kMaxInlineImages);
        for (std::size_t i = 0; i < n; ++i)
            map_[parse::normalize_cid(images[i].first)] = images[i].second;
    }

    // The mapped address of a cid reference, counting it; nullopt removes it.
    std::optional<std::string> inline_image(const std::string& cid) {
        unsigned before = inline_.fetch_add(1);
        if (before >= kMaxInlineImages || map_.empty()) return std::nullopt;
        auto it = map_.find(cid);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

    std::optional<std::string> resolve_css_url(std::string_view value) {
        if (auto cid = cid_src(value)) return inline_image(*cid);
        if (is_remote_image(value)) {
            if (allow_remote_) return std::string(trim_unicode(value));
            ++blocked_;
            return std::nullopt;
        }
        ++rejected_;
        return std::nullopt;
    }

    // The attribute filter: the value to write, or nullopt to drop the attribute.
    std::optional<std::string> attribute(std::string_view element, std::string_view name,
                                         std::string_view value) {
        if (name == "style") {
            std::string filtered = style_declarations(value);
            if (filtered.empty()) return std::nullopt;
            return filtered;
        }
        bool image_slot = (element == "img" && name == "src") || name == "background";
        if (auto cid = cid_src(value)) {
            if (!image_slot) return std::nullopt;
            return inline_image(*cid);
        }
        if (name == "ping" || name == "srcset" || name == "poster") return std::nullopt;
        if (image_slot) {
            if (is_remote_image(value)) {
                if (allow_remote_) return std::string(value);
                ++blocked_;
                return std::nullopt;
            }
            ++rejected_;
            return std::nullopt;
        }
        return std::string(value);
    }

    std::string stylesheet(std::string_view text) { return css_.stylesheet(text); }
    std::string declarations(std::string_view text) { return css_.declarations(text); }

    // A style attribute filtered, once per distinct text: mail repeats the
    // same inline styles on cell after cell. Only texts that cannot reach
    // the address resolver (no "url", no escape that could spell it) are
    // kept, since the resolver counts every address it sees.
    std::string style_declarations(std::string_view text) {
        const bool pure = text.find('\\') == std::string_view::npos && !contains_url(text);
        if (!pure) return css_.declarations(text);
        auto it = styles_.find(text);
        if (it == styles_.end()) it = styles_.emplace(std::string(text), css_.declarations(text)).first;
        return it->second;
    }

    std::uint32_t blocked() const { return blocked_.load(); }
    std::uint32_t rejected() const { return rejected_.load(); }
    std::uint32_t inline_count() const { return inline_.load(); }

private:
    bool allow_remote_;
    std::map<std::string, std::string> map_;
    std::atomic<std::uint32_t> blocked_{0};
    std::atomic<std::uint32_t> rejected_{0};
    std::atomic<std::uint32_t> inline_{0};
    css::Css::Resolver resolver_{[this](std::string_view v) { return resolve_css_url(v); }};
    css::Css css_{resolver_};
    std::map<std::string, std::string, std::less<>> styles_;

    static bool contains_url(std::string_view text) {
        for (std::size_t i = 0; i + 3 <= text.size(); ++i)
            if ((text[i] | 0x20) == 'u' && (text[i + 1] | 0x20) == 'r' && (text[i + 2] | 0x20) == 'l') return true;
        return false;
    }
};

// What the writer needs of an element, looked up once per tag gumbo knows.
struct ElementInfo {
    std::string_view name;
    std::string own_name;  // for a tag gumbo does not know: the name `name` views
    bool kept = false;  // when in the HTML namespace
    bool is_void = false;
    std::string close;  // "</name>"
    const ElementAttributes* attributes = nullptr;
};

ElementInfo element_info_for(std::string_view name) {
    ElementInfo info;
    info.name = name;
    info.kept = std::find(kElements.begin(), kElements.end(), name) != kElements.end();
    info.is_void = std::find(kVoidElements.begin(), kVoidElements.end(), name) != kVoidElements.end();
    info.close = "</" + std::string(name) + ">";
    for (const auto& e : element_attributes())
        if (e.element == name) info.attributes = &e;
    return info;
}

const ElementInfo& known_element(GumboTag tag) {
    static const std::vector<ElementInfo> table = [] {
        std::vector<ElementInfo> t;
        for (int i = 0; i < GUMBO_TAG_UNKNOWN; ++i)
            t.push_back(element_info_for(gumbo_normalized_tagname(static_cast<GumboTag>(i))));
        return t;
    }();
    return table[static_cast<std::size_t>(tag)];
}

bool attribute_allowed(const ElementInfo& element, std::string_view attr) {
    if (attr == "class" || attr == "id" || attr == "lang" || attr == "style" || attr == "title") return true;
    return element.attributes != nullptr && std::find(element.attributes->attributes.begin(),
                                                      element.attributes->attributes.end(),
                                                      attr) != element.attributes->attributes.end();
}

// Writes the cleaned children of `root`, depth-first without recursion.
void serialize_clean(const GumboNode* root, RenderState& state, std::string& out) {
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;
        std::string_view close;  // end tag to write after the children, if kept
    };
    std::vector<Frame> stack;
    // Elements gumbo does not know by tag, named by their own text.
    std::vector<std::unique_ptr<ElementInfo>> unknown;
    stack.push_back({root, 0, {}});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const GumboVector& children = f.node->v.element.children;
        if (f.next >= children.length) {
            out += f.close;
            stack.pop_back();
            continue;
        }
        auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                escape_html_text(child->v.text.text, out);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const GumboElement& e = child->v.element;
                if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) break;
                const ElementInfo* info;
                if (e.tag != GUMBO_TAG_UNKNOWN) {
                    info = &known_element(e.tag);
                } else {
                    GumboStringPiece piece = e.original_tag;
                    gumbo_tag_from_original_text(&piece);
                    std::string lowered = ascii_lower(std::string_view(piece.data, piece.length));
                    auto own = std::make_unique<ElementInfo>(element_info_for(lowered));
                    own->own_name = std::move(lowered);
                    own->name = own->own_name;
                    info = own.get();
                    unknown.push_back(std::move(own));
                }
                const std::string_view name = info->name;
                if (name == "script" || name == "style") break;
                if (!(info->kept && e.tag_namespace == GUMBO_NAMESPACE_HTML)) {
                    stack.push_back({child, 0, {}});
                    break;
                }
                out += '<';
                out += name;
                for (unsigned i = 0; i < e.attributes.length; ++i) {
                    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
                    std::string_view attr = a->name;
                    if (!attribute_allowed(*info, attr)) continue;
                    if ((attr == "href" || attr == "src") && !acceptable_link(a->value)) continue;
                    auto value = state.attribute(name, attr, a->value);
                    if (!value) continue;
                    out += ' ';
                    out += attr;
                    out += "=\"";
                    escape_attribute_value(*value, out);
                    out += '"';
                }
                if (name == "a") out += " rel=\"noopener noreferrer\"";
                out += '>';
                if (info->is_void) break;
                stack.push_back({child, 0, info->close});
                break;
            }
            default:  // comments, and anything else gumbo may report
                break;
        }
    }
}

// Memory given to one parse. The start-tag limit does not bound gumbo's
// tree: reconstructing unclosed formatting elements can copy thousands of them
// for every block, so a 70 KB message can grow to gigabytes. A parse that
// needs more than this is abandoned and the notice page shown instead.
constexpr std::size_t kParseMemoryBudget = 64u * 1024 * 1024;

// Allocator handed to gumbo: counts the bytes live, jumps out once the budget
// is spent, and frees everything at once when the parse is written out or
// abandoned. Small blocks come from chunks and return to a free list of
// their size class, so a parse neither calls malloc for each node nor walks
// its tree to free it; large blocks are allocated one by one.
struct alignas(std::max_align_t) BlockHeader {
    BlockHeader* prev;  // large blocks: the list of them
    BlockHeader* next;
    std::size_t size;   // as asked
    std::size_t size_class;
};

constexpr std::size_t kSizeClasses = 9;         // 16, 32, ..., 4096 bytes
constexpr std::size_t kLargeBlock = kSizeClasses;
constexpr std::size_t kChunkBytes = 64 * 1024;

struct Chunk {
    Chunk* prev;
};

struct ParseBudget {
    BlockHeader large{&large, &large, 0, kLargeBlock};
    Chunk* chunks = nullptr;
    char* bump = nullptr;
    std::size_t bump_left = 0;
    BlockHeader* free_blocks[kSizeClasses] = {};
    std::size_t live = 0;
    std::size_t limit = kParseMemoryBudget;
    std::jmp_buf exceeded;

    ParseBudget() = default;
    ParseBudget(const ParseBudget&) = delete;
    ParseBudget& operator=(const ParseBudget&) = delete;
    ~ParseBudget() { release_all(); }

    void release_all() {
        while (large.next != &large) {
            BlockHeader* b = large.next;
            large.next = b->next;
            std::free(b);
        }
        large.prev = &large;
        while (chunks) {
            Chunk* c = chunks;
            chunks = c->prev;
            std::free(c);
        }
        bump = nullptr;
        bump_left = 0;
        for (auto& f : free_blocks) f = nullptr;
        live = 0;
    }
};

std::size_t size_class_of(std::size_t size) {
    std::size_t c = 0;
    while (c < kSizeClasses && (std::size_t{16} << c) < size) ++c;
    return c;
}

void* budget_allocate(void* userdata, std::size_t size) {
    auto* budget = static_cast<ParseBudget*>(userdata);
    if (size > budget->limit - budget->live) std::longjmp(budget->exceeded, 1);
    const std::size_t c = size_class_of(size);
    BlockHeader* b;
    if (c == kLargeBlock) {
        b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
        if (!b) std::longjmp(budget->exceeded, 1);
        b->prev = &budget->large;
        b->next = budget->large.next;
        budget->large.next->prev = b;
        budget->large.next = b;
    } else if (budget->free_blocks[c]) {
        b = budget->free_blocks[c];
        budget->free_blocks[c] = b->next;
    } else {
        const std::size_t bytes = sizeof(BlockHeader) + (std::size_t{16} << c);
        if (bytes > budget->bump_left) {
            auto* chunk = static_cast<Chunk*>(std::malloc(kChunkBytes));
            if (!chunk) std::longjmp(budget->exceeded, 1);
            chunk->prev = budget->chunks;
            budget->chunks = chunk;
            budget->bump = reinterpret_cast<char*>(chunk) + sizeof(BlockHeader);  // keeps the alignment
            budget->bump_left = kChunkBytes - sizeof(BlockHeader);
        }
        b = reinterpret_cast<BlockHeader*>(budget->bump);
        budget->bump += bytes;
        budget->bump_left -= bytes;
    }
    b->size = size;
    b->size_class = c;
    budget->live += size;
    return b + 1;
}

void budget_free(void* userdata, void* ptr) {
    if (!ptr) return;
    auto* budget = static_cast<ParseBudget*>(userdata);
    BlockHeader* b = static_cast<BlockHeader*>(ptr) - 1;
    budget->live -= b->size;
    if (b->size_class == kLargeBlock) {
        b->prev->next = b->next;
        b->next->prev = b->prev;
        std::free(b);
        return;
    }
    b->next = budget->free_blocks[b->size_class];
    budget->free_blocks[b->size_class] = b;
}

// Only gumbo's C frames lie between the jump and this frame.
GumboOutput* parse_within_budget(const GumboOptions* options, ParseBudget* budget,
                                 const char* data, std::size_t size) {
    if (setjmp(budget->exceeded) != 0) return nullptr;
    return gumbo_parse_with_options(options, data, size);
}

// gumbo 0.10.1 fails an assertion, and so ends the process, on a CDATA
// section in math or svg text under a table ("<table><math><mtext><![CDATA[").
// "<![CDATA[" is made "<! CDATA[", a bogus comment wherever it stands; no
// math or svg content in which it was text passes the allow-lists anyway.
std::optional<std::string> without_cdata(std::string_view html) {
    std::size_t at = html.find("<![CDATA[");
    if (at == std::string_view::npos) return std::nullopt;
    std::string out(html);
    for (; at != std::string::npos; at = out.find("<![CDATA[", at + 1)) out[at + 2] = ' ';
    return out;
}

bool is_tag_end(char c) {
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool starts_tag(std::string_view html, std::size_t at, std::string_view name) {
    if (at + 1 + name.size() >= html.size() || html[at] != '<') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((html[at + 1 + i] | 0x20) != name[i]) return false;
    return is_tag_end(html[at + 1 + name.size()]);
}

// The end of the start tag at `at`: its closing ">" outside quoted values.
std::size_t start_tag_end(std::string_view html, std::size_t at) {
    char quote = 0;
    bool after_equals = false;
    for (std::size_t i = at + 1; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (after_equals && (c == '"' || c == '\'')) {
            quote = c;
            after_equals = false;
        } else if (c == '>') {
            return i + 1;
        } else if (c == '=') {
            after_equals = true;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
            after_equals = false;
        }
    }
    return html.size();
}

// gumbo 0.10.1 also fails an assertion when an svg or math "head" or "html"
// element is open as the insertion mode is reset ("<svg><head><title><table>
// </table></body>"). In HTML content a fragment ignores both start tags, so
// those that follow the first svg or math tag are cut.
std::optional<std::string> without_foreign_roots(std::string_view html) {
    std::size_t foreign = std::string_view::npos;
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (starts_tag(html, at, "svg") || starts_tag(html, at, "math")) {
            foreign = at;
            break;
        }
    }
    if (foreign == std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = html.find('<', foreign); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (!starts_tag(html, at, "head") && !starts_tag(html, at, "html")) continue;
        if (out.empty()) out.reserve(html.size());
        out.append(html.substr(done, at - done));
        done = start_tag_end(html, at);
        at = done - 1;
    }
    if (done == 0) return std::nullopt;
    out.append(html.substr(done));
    return out;
}

// `html` without the given byte ranges: gumbo's duplicate-attribute check is
// quadratic in the attributes of a tag, so it never sees more than the cap.
std::string without_ranges(std::string_view html, std::span<const std::pair<std::size_t, std::size_t>> ranges) {
    std::string out;
    out.reserve(html.size());
    std::size_t done = 0;
    for (auto [begin, end] : ranges) {
        out.append(html.substr(done, begin - done));
        done = end;
    }
    out.append(html.substr(done));
    return out;
}

// The cleaned fragment, or nullopt when the parse ran out of its budget.
std::optional<std::string> clean_body(std::string_view html, RenderState& state,
                                      std::span<const std::pair<std::size_t, std::size_t>> excess_attributes) {
    std::string trimmed;
    if (!excess_attributes.empty()) {
        trimmed = without_ranges(html, excess_attributes);
        html = trimmed;
    }
    std::optional<std::string> safe = without_cdata(html);
    if (safe) html = *safe;
    std::optional<std::string> rooted = without_foreign_roots(html);
    if (rooted) html = *rooted;
    ParseBudget budget;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = budget_allocate;
    options.deallocator = budget_free;
    options.userdata = &budget;
    options.max_errors = 0;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = parse_within_budget(&options, &budget, html.data(), html.size());
    if (!output) return std::nullopt;  // the budget frees what the parse left
    std::string out;
    out.reserve(html.size());
    serialize_clean(output->root, state, out);
    budget.release_all();  // the whole tree at once, without walking it
    return out;
}

}  // namespace

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\0': out += "&#65533;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\f': out += "&#12;"; break;
            case '\r': out += "&#13;"; break;
            case ' ': out += "&#32;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '`': out += "&grave;"; break;
            case '/': out += "&#47;"; break;
            case '&': out += "&amp;"; break;
            case '=': out += "&#61;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c; break;
        }
    }
    return out;
}

bool is_remote_image(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto u = static_cast<unsigned char>(value[i]);
        if (u < 0x20 || u == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (u == 0xC2 && i + 1 < value.size()) {
            auto n = static_cast<unsigned char>(value[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return false;
        }
    }
    auto url = parse_absolute_url(trim_unicode(value));
    return url && (url->scheme == "http" || url->scheme == "https") && url->has_host &&
           !url->has_user && !url->has_password;
}

std::optional<std::string> cid_src(std::string_view value) {
    std::string_view v = trim_unicode(value);
    if (!core::text::istarts_with_ascii(v, "cid:")) return std::nullopt;
    return parse::normalize_cid(v);
}

RenderedBody limit_rendered(bool allow_remote_images) {
    RenderedBody r;
    std::string body = "<p>";
    body += sentence(Sentence::MimeBodyOmitted);
    body += "</p>";
    r.html = page(allow_remote_images, body);
    r.resource_limit_hit = true;
    return r;
}

RenderedBody render(std::string_view html, std::span<const InlineImage> inline_images,
                    bool allow_remote_images) {
    if (html.size() > kMaxHtmlBytes || too_many_start_tags(html))
        return limit_rendered(allow_remote_images);

    RenderState state(inline_images, allow_remote_images);
    email_styles::Extracted extracted = email_styles::extract(html);

    std::string styles;
    for (const std::string& s : extracted.styles) styles += state.stylesheet(s);

    std::string body_attributes = std::move(extracted.body_attributes);
    std::string body_style = state.declarations(extracted.body_style);
    if (!body_style.empty()) {
        body_attributes += " style=\"";
        body_attributes += escape_text(body_style);
        body_attributes += '"';
    }

    std::optional<std::string> cleaned = clean_body(html, state, html::excess_attributes(html));
    if (!cleaned) return limit_rendered(allow_remote_images);

    // The template with the message styles after the base style sheet and
    // the body attributes on the page's own body element, written once.
    std::string doc;
    doc.reserve(cleaned->size() + styles.size() + body_attributes.size() + 1000);
    page_head(allow_remote_images, doc);
    doc += "<style>";
    doc += styles;
    doc += "</style></head><body";
    doc += body_attributes;
    doc += '>';
    if (state.inline_count() > kMaxInlineImages) {
        doc += "<p>";
        doc += sentence(Sentence::MimeInlineImagesOmitted);
        doc += "</p>";
    }
    doc += *cleaned;
    doc += "</body></html>";

    // The input limit is checked above: what escaping adds (six bytes for a
    // quote at most, the rel of each link, within the start-tag limit) keeps
    // a page of an accepted input under this bound.
    if (doc.size() > kMaxPageBytes) return limit_rendered(allow_remote_images);
    RenderedBody r;
    r.html = std::move(doc);
    r.blocked_images = state.blocked();
    r.rejected_images = state.rejected();
    r.resource_limit_hit = state.inline_count() > kMaxInlineImages;
    return r;
}

}  // namespace core::mime::sanitize
