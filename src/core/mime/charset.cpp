// Charset labels and decoders after the web's Encoding Standard. The label
// table is the standard's; each decoder follows the standard's algorithm
// (including where a bad byte is read again); the double-byte and single-byte
// indexes are read once from the system's iconv converters that agree with
// the standard, with the standard's values written out where they differ.
#include "core/mime/charset.h"
#include "core/mime/charset_internal.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <glib.h>

#include "core/text.h"

namespace core::mime::charset {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---- the label table ----

struct Label {
    std::string_view label;
    Encoding encoding;
};

// Every label of the Encoding Standard, grouped by the encoding it names, in
// the standard's order.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"x-unicode20utf8", Encoding::Utf8},

    {"866", Encoding::Ibm866},
    {"cp866", Encoding::Ibm866},
    {"csibm866", Encoding::Ibm866},
    {"ibm866", Encoding::Ibm866},

    {"csisolatin2", Encoding::Iso8859_2},
    {"iso-8859-2", Encoding::Iso8859_2},
    {"iso-ir-101", Encoding::Iso8859_2},
    {"iso8859-2", Encoding::Iso8859_2},
    {"iso88592", Encoding::Iso8859_2},
    {"iso_8859-2", Encoding::Iso8859_2},
    {"iso_8859-2:1987", Encoding::Iso8859_2},
    {"l2", Encoding::Iso8859_2},
    {"latin2", Encoding::Iso8859_2},

    {"csisolatin3", Encoding::Iso8859_3},
    {"iso-8859-3", Encoding::Iso8859_3},
    {"iso-ir-109", Encoding::Iso8859_3},
    {"iso8859-3", Encoding::Iso8859_3},
    {"iso88593", Encoding::Iso8859_3},
    {"iso_8859-3", Encoding::Iso8859_3},
    {"iso_8859-3:1988", Encoding::Iso8859_3},
    {"l3", Encoding::Iso8859_3},
    {"latin3", Encoding::Iso8859_3},

    {"csisolatin4", Encoding::Iso8859_4},
    {"iso-8859-4", Encoding::Iso8859_4},
    {"iso-ir-110", Encoding::Iso8859_4},
    {"iso8859-4", Encoding::Iso8859_4},
    {"iso88594", Encoding::Iso8859_4},
    {"iso_8859-4", Encoding::Iso8859_4},
    {"iso_8859-4:1988", Encoding::Iso8859_4},
    {"l4", Encoding::Iso8859_4},
    {"latin4", Encoding::Iso8859_4},

    {"csisolatincyrillic", Encoding::Iso8859_5},
    {"cyrillic", Encoding::Iso8859_5},
    {"iso-8859-5", Encoding::Iso8859_5},
    {"iso-ir-144", Encoding::Iso8859_5},
    {"iso8859-5", Encoding::Iso8859_5},
    {"iso88595", Encoding::Iso8859_5},
    {"iso_8859-5", Encoding::Iso8859_5},
    {"iso_8859-5:1988", Encoding::Iso8859_5},

    {"arabic", Encoding::Iso8859_6},
    {"asmo-708", Encoding::Iso8859_6},
    {"csiso88596e", Encoding::Iso8859_6},
    {"csiso88596i", Encoding::Iso8859_6},
    {"csisolatinarabic", Encoding::Iso8859_6},
    {"ecma-114", Encoding::Iso8859_6},
    {"iso-8859-6", Encoding::Iso8859_6},
    {"iso-8859-6-e", Encoding::Iso8859_6},
    {"iso-8859-6-i", Encoding::Iso8859_6},
    {"iso-ir-127", Encoding::Iso8859_6},
    {"iso8859-6", Encoding::Iso8859_6},
    {"iso88596", Encoding::Iso8859_6},
    {"iso_8859-6", Encoding::Iso8859_6},
    {"iso_8859-6:1987", Encoding::Iso8859_6},

    {"csisolatingreek", Encoding::Iso8859_7},
    {"ecma-118", Encoding::Iso8859_7},
    {"elot_928", Encoding::Iso8859_7},
    {"greek", Encoding::Iso8859_7},
    {"greek8", Encoding::Iso8859_7},
    {"iso-8859-7", Encoding::Iso8859_7},
    {"iso-ir-126", Encoding::Iso8859_7},
    {"iso8859-7", Encoding::Iso8859_7},
    {"iso88597", Encoding::Iso8859_7},
    {"iso_8859-7", Encoding::Iso8859_7},
    {"iso_8859-7:1987", Encoding::Iso8859_7},
    {"sun_eu_greek", Encoding::Iso8859_7},

    {"csiso88598e", Encoding::Iso8859_8},
    {"csisolatinhebrew", Encoding::Iso8859_8},
    {"hebrew", Encoding::Iso8859_8},
    {"iso-8859-8", Encoding::Iso8859_8},
    {"iso-8859-8-e", Encoding::Iso8859_8},
    {"iso-ir-138", Encoding::Iso8859_8},
    {"iso8859-8", Encoding::Iso8859_8},
    {"iso88598", Encoding::Iso8859_8},
    {"iso_8859-8", Encoding::Iso8859_8},
    {"iso_8859-8:1988", Encoding::Iso8859_8},
    {"visual", Encoding::Iso8859_8},

    {"csiso88598i", Encoding::Iso8859_8I},
    {"iso-8859-8-i", Encoding::Iso8859_8I},
    {"logical", Encoding::Iso8859_8I},

    {"csisolatin6", Encoding::Iso8859_10},
    {"iso-8859-10", Encoding::Iso8859_10},
    {"iso-ir-157", Encoding::Iso8859_10},
    {"iso8859-10", Encoding::Iso8859_10},
    {"iso885910", Encoding::Iso8859_10},
    {"l6", Encoding::Iso8859_10},
    {"latin6", Encoding::Iso8859_10},

    {"iso-8859-13", Encoding::Iso8859_13},
    {"iso8859-13", Encoding::Iso8859_13},
    {"iso885913", Encoding::Iso8859_13},

    {"iso-8859-14", Encoding::Iso8859_14},
    {"iso8859-14", Encoding::Iso8859_14},
    {"iso885914", Encoding::Iso8859_14},

    {"csisolatin9", Encoding::Iso8859_15},
    {"iso-8859-15", Encoding::Iso8859_15},
    {"iso8859-15", Encoding::Iso8859_15},
    {"iso885915", Encoding::Iso8859_15},
    {"iso_8859-15", Encoding::Iso8859_15},
    {"l9", Encoding::Iso8859_15},

    {"iso-8859-16", Encoding::Iso8859_16},

    {"cskoi8r", Encoding::Koi8R},
    {"koi", Encoding::Koi8R},
    {"koi8", Encoding::Koi8R},
    {"koi8-r", Encoding::Koi8R},
    {"koi8_r", Encoding::Koi8R},

    {"koi8-ru", Encoding::Koi8U},
    {"koi8-u", Encoding::Koi8U},

    {"csmacintosh", Encoding::Macintosh},
    {"mac", Encoding::Macintosh},
    {"macintosh", Encoding::Macintosh},
    {"x-mac-roman", Encoding::Macintosh},

    {"dos-874", Encoding::Windows874},
    {"iso-8859-11", Encoding::Windows874},
    {"iso8859-11", Encoding::Windows874},
    {"iso885911", Encoding::Windows874},
    {"tis-620", Encoding::Windows874},
    {"windows-874", Encoding::Windows874},

    {"cp1250", Encoding::Windows1250},
    {"windows-1250", Encoding::Windows1250},
    {"x-cp1250", Encoding::Windows1250},

    {"cp1251", Encoding::Windows1251},
    {"windows-1251", Encoding::Windows1251},
    {"x-cp1251", Encoding::Windows1251},

    {"ansi_x3.4-1968", Encoding::Windows1252},
    {"ascii", Encoding::Windows1252},
    {"cp1252", Encoding::Windows1252},
    {"cp819", Encoding::Windows1252},
    {"csisolatin1", Encoding::Windows1252},
    {"ibm819", Encoding::Windows1252},
    {"iso-8859-1", Encoding::Windows1252},
    {"iso-ir-100", Encoding::Windows1252},
    {"iso8859-1", Encoding::Windows1252},
    {"iso88591", Encoding::Windows1252},
    {"iso_8859-1", Encoding::Windows1252},
    {"iso_8859-1:1987", Encoding::Windows1252},
    {"l1", Encoding::Windows1252},
    {"latin1", Encoding::Windows1252},
    {"us-ascii", Encoding::Windows1252},
    {"windows-1252", Encoding::Windows1252},
    {"x-cp1252", Encoding::Windows1252},

    {"cp1253", Encoding::Windows1253},
    {"windows-1253", Encoding::Windows1253},
    {"x-cp1253", Encoding::Windows1253},

    {"cp1254", Encoding::Windows1254},
    {"csisolatin5", Encoding::Windows1254},
    {"iso-8859-9", Encoding::Windows1254},
    {"iso-ir-148", Encoding::Windows1254},
    {"iso8859-9", Encoding::Windows1254},
    {"iso88599", Encoding::Windows1254},
    {"iso_8859-9", Encoding::Windows1254},
    {"iso_8859-9:1989", Encoding::Windows1254},
    {"l5", Encoding::Windows1254},
    {"latin5", Encoding::Windows1254},
    {"windows-1254", Encoding::Windows1254},
    {"x-cp1254", Encoding::Windows1254},

    {"cp1255", Encoding::Windows1255},
    {"windows-1255", Encoding::Windows1255},
    {"x-cp1255", Encoding::Windows1255},

    {"cp1256", Encoding::Windows1256},
    {"windows-1256", Encoding::Windows1256},
    {"x-cp1256", Encoding::Windows1256},

    {"cp1257", Encoding::Windows1257},
    {"windows-1257", Encoding::Windows1257},
    {"x-cp1257", Encoding::Windows1257},

    {"cp1258", Encoding::Windows1258},
    {"windows-1258", Encoding::Windows1258},
    {"x-cp1258", Encoding::Windows1258},

    {"x-mac-cyrillic", Encoding::XMacCyrillic},
    {"x-mac-ukrainian", Encoding::XMacCyrillic},

    {"chinese", Encoding::Gbk},
    {"csgb2312", Encoding::Gbk},
    {"csiso58gb231280", Encoding::Gbk},
    {"gb2312", Encoding::Gbk},
    {"gb_2312", Encoding::Gbk},
    {"gb_2312-80", Encoding::Gbk},
    {"gbk", Encoding::Gbk},
    {"iso-ir-58", Encoding::Gbk},
    {"x-gbk", Encoding::Gbk},

    {"gb18030", Encoding::Gb18030},

    {"big5", Encoding::Big5},
    {"big5-hkscs", Encoding::Big5},
    {"cn-big5", Encoding::Big5},
    {"csbig5", Encoding::Big5},
    {"x-x-big5", Encoding::Big5},

    {"cseucpkdfmtjapanese", Encoding::EucJp},
    {"euc-jp", Encoding::EucJp},
    {"x-euc-jp", Encoding::EucJp},

    {"csiso2022jp", Encoding::Iso2022Jp},
    {"iso-2022-jp", Encoding::Iso2022Jp},

    {"csshiftjis", Encoding::ShiftJis},
    {"ms932", Encoding::ShiftJis},
    {"ms_kanji", Encoding::ShiftJis},
    {"shift-jis", Encoding::ShiftJis},
    {"shift_jis", Encoding::ShiftJis},
    {"sjis", Encoding::ShiftJis},
    {"windows-31j", Encoding::ShiftJis},
    {"x-sjis", Encoding::ShiftJis},

    {"cseuckr", Encoding::EucKr},
    {"csksc56011987", Encoding::EucKr},
    {"euc-kr", Encoding::EucKr},
    {"iso-ir-149", Encoding::EucKr},
    {"korean", Encoding::EucKr},
    {"ks_c_5601-1987", Encoding::EucKr},
    {"ks_c_5601-1989", Encoding::EucKr},
    {"ksc5601", Encoding::EucKr},
    {"ksc_5601", Encoding::EucKr},
    {"windows-949", Encoding::EucKr},

    {"csiso2022kr", Encoding::Replacement},
    {"hz-gb-2312", Encoding::Replacement},
    {"iso-2022-cn", Encoding::Replacement},
    {"iso-2022-cn-ext", Encoding::Replacement},
    {"iso-2022-kr", Encoding::Replacement},
    {"replacement", Encoding::Replacement},

    {"unicodefffe", Encoding::Utf16Be},
    {"utf-16be", Encoding::Utf16Be},

    {"csunicode", Encoding::Utf16Le},
    {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"ucs-2", Encoding::Utf16Le},
    {"unicode", Encoding::Utf16Le},
    {"unicodefeff", Encoding::Utf16Le},
    {"utf-16", Encoding::Utf16Le},
    {"utf-16le", Encoding::Utf16Le},

    {"x-user-defined", Encoding::XUserDefined},
};

constexpr std::string_view kNames[] = {
    "UTF-8",        "IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",
    "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",  "ISO-8859-13",
    "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",       "KOI8-U",       "macintosh",
    "windows-874",  "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",
    "gb18030",      "Big5",         "EUC-JP",       "ISO-2022-JP",  "Shift_JIS",    "EUC-KR",
    "replacement",  "UTF-16BE",     "UTF-16LE",     "x-user-defined",
};
static_assert(std::size(kNames) == static_cast<std::size_t>(Encoding::XUserDefined) + 1);

// ---- iconv ----

// Opening a converter loads gconv modules and costs far more than a short
// conversion, so each thread keeps the few it has used.
class ConverterCache {
public:
    ~ConverterCache() {
        for (auto& [name, cd] : entries_)
            if (cd != kInvalid) g_iconv_close(cd);
    }
    static inline const GIConv kInvalid = reinterpret_cast<GIConv>(-1);
    static constexpr std::size_t kMax = 32;

    // A converter in its initial state, or kInvalid; `owned` when not cached.
    GIConv get(const char* from, bool& owned) {
        owned = false;
        for (auto& [name, cd] : entries_) {
            if (name == from) {
                if (cd != kInvalid) g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
                return cd;
            }
        }
        GIConv cd = g_iconv_open("UTF-8", from);
        if (entries_.size() < kMax) entries_.emplace_back(from, cd);
        else owned = cd != kInvalid;
        return cd;
    }

private:
    std::vector<std::pair<std::string, GIConv>> entries_;
};

class Iconv {
public:
    explicit Iconv(const char* from) {
        thread_local ConverterCache cache;
        cd_ = cache.get(from, owned_);
    }
    ~Iconv() {
        if (owned_) g_iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != ConverterCache::kInvalid; }

    // Converts all of `in`; with `lossy` each bad byte becomes U+FFFD, else any
    // error gives none.
    std::optional<std::string> run(std::string_view in, bool lossy) {
        std::string out;
        out.reserve(in.size() * 3 / 2 + 16);
        char* inbuf = const_cast<char*>(in.data());
        gsize inleft = in.size();
        char buf[4096];
        while (inleft > 0) {
            char* outbuf = buf;
            gsize outleft = sizeof buf;
            gsize r = g_iconv(cd_, &inbuf, &inleft, &outbuf, &outleft);
            int err = errno;
            out.append(buf, static_cast<std::size_t>(outbuf - buf));
            if (r != static_cast<gsize>(-1) || err == E2BIG) continue;
            if (!lossy) return std::nullopt;
            out.append(kReplacement);
            if (err != EILSEQ) break;  // truncated sequence at the end
            ++inbuf;
            --inleft;
        }
        char* outbuf = buf;
        gsize outleft = sizeof buf;
        g_iconv(cd_, nullptr, nullptr, &outbuf, &outleft);  // flush shift state
        out.append(buf, static_cast<std::size_t>(outbuf - buf));
        return out;
    }

private:
    GIConv cd_;
    bool owned_ = false;
};

// Reads single characters through a converter, for filling an index.
class CodePointReader {
public:
    explicit CodePointReader(const char* from) : cd_(g_iconv_open("UTF-32LE", from)) {}
    ~CodePointReader() {
        if (cd_ != ConverterCache::kInvalid) g_iconv_close(cd_);
    }
    CodePointReader(const CodePointReader&) = delete;
    CodePointReader& operator=(const CodePointReader&) = delete;

    // The one code point `bytes` decode to; 0 when they are not exactly one
    // valid character.
    char32_t read(std::string_view bytes) {
        if (cd_ == ConverterCache::kInvalid) return 0;
        g_iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        unsigned char out[32];
        char* inbuf = const_cast<char*>(bytes.data());
        gsize inleft = bytes.size();
        char* outbuf = reinterpret_cast<char*>(out);
        gsize outleft = sizeof out;
        gsize r = g_iconv(cd_, &inbuf, &inleft, &outbuf, &outleft);
        if (r == static_cast<gsize>(-1) || inleft != 0) return 0;
        g_iconv(cd_, nullptr, nullptr, &outbuf, &outleft);
        if (sizeof out - outleft != 4) return 0;
        return static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24));
    }

private:
    GIConv cd_;
};

// ---- indexes ----

// A double-byte index: the code point for each pointer, 0 where it has none.
using Index = std::vector<char32_t>;

struct Fix {
    std::size_t pointer;
    char32_t code_point;
};

// Fills `size` pointers from `iconv_name`, `bytes_of` giving a pointer's bytes
// (empty to skip it).
template <class BytesOf>
Index read_index(const char* iconv_name, std::size_t size, BytesOf bytes_of) {
    Index index(size, 0);
    CodePointReader reader(iconv_name);
    for (std::size_t p = 0; p < size; ++p) {
        std::string bytes = bytes_of(p);
        if (!bytes.empty()) index[p] = reader.read(bytes);
    }
    return index;
}

std::string two_bytes(unsigned lead, unsigned trail) {
    return {static_cast<char>(lead), static_cast<char>(trail)};
}

// jis0208: JIS X 0208 rows 1 to 94 at pointer (row - 1) * 94 + (cell - 1),
// with the NEC row 13 and the NEC-selected IBM rows 89 to 92, then the IBM
// extensions from pointer 10716 (Shift_JIS 0xFA40 on). This is the Windows
// reading of JIS X 0208, which CP932 gives; so for example 0x2141 is U+FF5E
// FULLWIDTH TILDE (not U+301C WAVE DASH), 0x215D is U+FF0D FULLWIDTH
// HYPHEN-MINUS (not U+2212 MINUS SIGN), 0x2142 is U+2225 PARALLEL TO (not
// U+2016) and 0x2D21 is U+2460 CIRCLED DIGIT ONE. ISO-2022-JP, EUC-JP and
// Shift_JIS all read JIS X 0208 through it. Pointers 8836 to 10715 (Shift_JIS
// 0xF040 to 0xF9FC) are private use, computed by the Shift_JIS decoder.
const Index& jis0208() {
    static const Index index = read_index("CP932", 60 * 188, [](std::size_t p) {
        if (p >= 8836 && p < 10716) return std::string();
        unsigned lead = static_cast<unsigned>(p / 188), trail = static_cast<unsigned>(p % 188);
        return two_bytes(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
    });
    return index;
}

// jis0212: JIS X 0212 at pointer (row - 1) * 94 + (cell - 1), as EUC-JP reads
// it after 0x8F (0x2237 is U+FF5E, 0x2243 U+00A6).
const Index& jis0212() {
    static const Index index = read_index("EUC-JP", 94 * 94, [](std::size_t p) {
        return std::string{'\x8F', static_cast<char>(0xA1 + p / 94), static_cast<char>(0xA1 + p % 94)};
    });
    return index;
}

// euc-kr: Windows' Unified Hangul Code (CP949) at (lead - 0x81) * 190 +
// (trail - 0x41), KS X 1001 in its 0xA1-0xFE square; CP949 lacks only the
// later postal mark 0xA2E8, which EUC-KR has.
const Index& euc_kr() {
    static const Index index = [] {
        auto bytes_of = [](std::size_t p) {
            return two_bytes(0x81 + static_cast<unsigned>(p / 190), 0x41 + static_cast<unsigned>(p % 190));
        };
        Index cp949 = read_index("CP949", 126 * 190, bytes_of);
        CodePointReader ksx1001("EUC-KR");
        for (std::size_t p = 0; p < cp949.size(); ++p) {
            std::string b = bytes_of(p);
            if (cp949[p] == 0 && static_cast<unsigned char>(b[0]) >= 0xA1 && static_cast<unsigned char>(b[1]) >= 0xA1)
                cp949[p] = ksx1001.read(b);
        }
        return cp949;
    }();
    return index;
}

unsigned big5_trail(std::size_t p) {
    unsigned t = static_cast<unsigned>(p % 157);
    return t < 0x3F ? t + 0x40 : t + 0x62;
}

bool is_private_use(char32_t c) { return c >= 0xE000 && c <= 0xF8FF; }

// big5: Big5 with the HKSCS-2008 and ETEN additions at (lead - 0x81) * 157 +
// (trail - (trail < 0x7F ? 0x40 : 0x62)), as BIG5-HKSCS reads it; in the
// Big5 rows 0xA1-0xF9 the standard keeps Windows' CP950 readings where the
// two differ (0xA145 U+2027, 0xA1C3 U+FFE3, 0xA2CC U+5341, 0xA3E1 U+20AC...),
// except 0xF9FE, U+FFED as in HKSCS. The four pointers that stand for two code
// points are the decoder's.
const Index& big5() {
    static const Index index = [] {
        auto bytes_of = [](std::size_t p) { return two_bytes(0x81 + static_cast<unsigned>(p / 157), big5_trail(p)); };
        Index hkscs = read_index("BIG5-HKSCS", 126 * 157, bytes_of);
        CodePointReader cp950("CP950");
        for (std::size_t p = (0xA1 - 0x81) * 157; p < (0xFA - 0x81) * 157; ++p) {
            std::string b = bytes_of(p);
            if (b == "\xF9\xFE") continue;
            char32_t w = cp950.read(b);
            if (w != 0 && !is_private_use(w)) hkscs[p] = w;
        }
        return hkscs;
    }();
    return index;
}

// gb18030: the two-byte codes at (lead - 0x81) * 190 + (trail - (trail < 0x7F
// ? 0x40 : 0x41)) as GB18030 reads them (GB18030-2022's vertical forms and
// U+9FB4-U+9FBB included), with the standard's two departures: 0xA3A0 is
// U+3000, and the six codes 0xFE51, 0xFE52, 0xFE53, 0xFE6C, 0xFE76 and 0xFE91
// keep their private-use code points instead of the supplementary ideographs
// the converter gives.
const Index& gb18030() {
    static const Index index = [] {
        auto pointer = [](unsigned lead, unsigned trail) { return (lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41); };
        Index gb = read_index("GB18030", 126 * 190, [](std::size_t p) {
            unsigned t = static_cast<unsigned>(p % 190);
            return two_bytes(0x81 + static_cast<unsigned>(p / 190), t < 0x3F ? t + 0x40 : t + 0x41);
        });
        const Fix fixes[] = {{pointer(0xA3, 0xA0), 0x3000}, {pointer(0xFE, 0x51), 0xE816}, {pointer(0xFE, 0x52), 0xE817},
                             {pointer(0xFE, 0x53), 0xE818}, {pointer(0xFE, 0x6C), 0xE831}, {pointer(0xFE, 0x76), 0xE83B},
                             {pointer(0xFE, 0x91), 0xE855}};
        for (const Fix& f : fixes) gb[f.pointer] = f.code_point;
        return gb;
    }();
    return index;
}

// ---- single-byte encodings ----

struct SingleByte {
    Encoding encoding;
    const char* iconv_name;
    // Windows code pages: bytes 0x80-0x9F that Windows leaves unassigned read
    // as the C1 control of the same value.
    bool c1_fill;
};

constexpr SingleByte kSingleByte[] = {
    {Encoding::Ibm866, "IBM866", false},       {Encoding::Iso8859_2, "ISO-8859-2", false},
    {Encoding::Iso8859_3, "ISO-8859-3", false}, {Encoding::Iso8859_4, "ISO-8859-4", false},
    {Encoding::Iso8859_5, "ISO-8859-5", false}, {Encoding::Iso8859_6, "ISO-8859-6", false},
    {Encoding::Iso8859_7, "ISO-8859-7", false}, {Encoding::Iso8859_8, "ISO-8859-8", false},
    {Encoding::Iso8859_8I, "ISO-8859-8", false}, {Encoding::Iso8859_10, "ISO-8859-10", false},
    {Encoding::Iso8859_13, "ISO-8859-13", false}, {Encoding::Iso8859_14, "ISO-8859-14", false},
    {Encoding::Iso8859_15, "ISO-8859-15", false}, {Encoding::Iso8859_16, "ISO-8859-16", false},
    {Encoding::Koi8R, "KOI8-R", false},         {Encoding::Koi8U, "KOI8-U", false},
    {Encoding::Macintosh, "MACINTOSH", false},  {Encoding::Windows874, "CP874", true},
    {Encoding::Windows1250, "CP1250", true},    {Encoding::Windows1251, "CP1251", true},
    {Encoding::Windows1252, "CP1252", true},    {Encoding::Windows1253, "CP1253", true},
    {Encoding::Windows1254, "CP1254", true},    {Encoding::Windows1255, "CP1255", true},
    {Encoding::Windows1256, "CP1256", true},    {Encoding::Windows1257, "CP1257", true},
    {Encoding::Windows1258, "CP1258", true},    {Encoding::XMacCyrillic, "MAC-CYRILLIC", false},
};

struct ByteFix {
    Encoding encoding;
    unsigned char byte;
    char32_t code_point;
};

// Where the standard's index differs from the converter.
constexpr ByteFix kByteFixes[] = {
    {Encoding::Koi8U, 0xAE, 0x045E},         // ў: the standard's KOI8-U is KOI8-RU
    {Encoding::Koi8U, 0xBE, 0x040E},         // Ў
    {Encoding::Macintosh, 0xF0, 0xF8FF},     // the Apple logo's private-use code point
    {Encoding::Windows1255, 0xCA, 0x05BA},   // HEBREW POINT HOLAM HASER FOR VAV
    {Encoding::XMacCyrillic, 0xFF, 0x20AC},  // the euro sign of later Mac OS
};

using HighHalf = std::array<char32_t, 128>;

const HighHalf* single_byte_table(Encoding e) {
    static std::array<std::once_flag, std::size(kSingleByte)> once;
    static std::array<HighHalf, std::size(kSingleByte)> tables{};
    for (std::size_t i = 0; i < std::size(kSingleByte); ++i) {
        const SingleByte& sb = kSingleByte[i];
        if (sb.encoding != e) continue;
        std::call_once(once[i], [&] {
            CodePointReader reader(sb.iconv_name);
            for (unsigned b = 0x80; b <= 0xFF; ++b) {
                char32_t c = reader.read(std::string(1, static_cast<char>(b)));
                if (c == 0 && sb.c1_fill && b <= 0x9F) c = b;
                tables[i][b - 0x80] = c;
            }
            for (const ByteFix& f : kByteFixes)
                if (f.encoding == e) tables[i][f.byte - 0x80] = f.code_point;
        });
        return &tables[i];
    }
    return nullptr;
}

// ---- decoders ----

class Sink {
public:
    Sink(Errors errors, std::size_t input_size) : errors_(errors) { out_.reserve(input_size + input_size / 2 + 16); }
    void put(char32_t c) {
        if (c < 0x80) out_.push_back(static_cast<char>(c));
        else core::text::append_utf8(out_, c);
    }
    // One decoding error; false when decoding stops here.
    bool error() {
        if (errors_ == Errors::Fail) {
            failed_ = true;
            return false;
        }
        out_.append(kReplacement);
        return true;
    }
    std::optional<std::string> finish() {
        if (failed_) return std::nullopt;
        return std::move(out_);
    }

private:
    Errors errors_;
    bool failed_ = false;
    std::string out_;
};

using Bytes = std::basic_string_view<unsigned char>;

Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

bool between(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

std::optional<std::string> decode_single_byte(Bytes in, const HighHalf& table, Errors errors) {
    Sink out(errors, in.size());
    for (unsigned char b : in) {
        if (b < 0x80) out.put(b);
        else if (char32_t c = table[b - 0x80]) out.put(c);
        else if (!out.error()) break;
    }
    return out.finish();
}

// A two-byte code's trail that is not part of the code: an ASCII trail is
// read again on its own, any other is consumed with the lead.
std::size_t skip_after_bad_pair(Bytes in, std::size_t i) { return in[i + 1] < 0x80 ? i + 1 : i + 2; }

constexpr char32_t kLead = 0xFFFFFFFF;
constexpr char32_t kBad = 0xFFFFFFFE;

// The loop of the decoders whose codes are one or two bytes. `single(b)`
// reads a byte alone: its code point, kLead when it opens a pair, or kBad;
// `pair(lead, trail, out)` puts the pair's code points and says whether it
// made any.
template <class Single, class Pair>
std::optional<std::string> decode_double_byte(Bytes in, Errors errors, Single single, Pair pair) {
    Sink out(errors, in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t c = single(in[i]);
        if (c != kLead) {
            if (c != kBad) out.put(c);
            else if (!out.error()) break;
            ++i;
        } else if (i + 1 == in.size()) {
            out.error();
            break;
        } else if (pair(in[i], in[i + 1], out)) {
            i += 2;
        } else {
            if (!out.error()) break;
            i = skip_after_bad_pair(in, i);
        }
    }
    return out.finish();
}

std::optional<std::string> decode_shift_jis(Bytes in, Errors errors) {
    const Index& index = jis0208();
    auto single = [](unsigned b) -> char32_t {
        if (b <= 0x80) return b;
        if (between(b, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + b;
        if (between(b, 0x81, 0x9F) || between(b, 0xE0, 0xFC)) return kLead;
        return kBad;
    };
    auto pair = [&](unsigned b, unsigned t, Sink& out) {
        if (!between(t, 0x40, 0x7E) && !between(t, 0x80, 0xFC)) return false;
        std::size_t p = (b - (b < 0xA0 ? 0x81 : 0xC1)) * 188 + t - (t < 0x7F ? 0x40 : 0x41);
        char32_t c = between(static_cast<unsigned>(p), 8836, 10715) ? static_cast<char32_t>(0xE000 - 8836 + p) : index[p];
        if (c != 0) out.put(c);
        return c != 0;
    };
    return decode_double_byte(in, errors, single, pair);
}

std::optional<std::string> decode_euc_jp(Bytes in, Errors errors) {
    Sink out(errors, in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned b = in[i];
        if (b < 0x80) {
            out.put(b);
            ++i;
            continue;
        }
        if (!(b == 0x8E || b == 0x8F || between(b, 0xA1, 0xFE))) {
            if (!out.error()) break;
            ++i;
            continue;
        }
        if (i + 1 == in.size()) {
            out.error();
            break;
        }
        unsigned t = in[i + 1];
        if (b == 0x8E && between(t, 0xA1, 0xDF)) {
            out.put(0xFF61 - 0xA1 + t);
            i += 2;
            continue;
        }
        // 0x8F brings a JIS X 0212 code in the next two bytes.
        const Index* index = &jis0208();
        std::size_t lead_at = i;
        if (b == 0x8F && between(t, 0xA1, 0xFE)) {
            index = &jis0212();
            lead_at = i + 1;
            if (lead_at + 1 == in.size()) {
                out.error();
                break;
            }
            b = t;
            t = in[lead_at + 1];
        }
        char32_t c = 0;
        if (between(b, 0xA1, 0xFE) && between(t, 0xA1, 0xFE)) c = (*index)[(b - 0xA1) * 94 + t - 0xA1];
        if (c != 0) {
            out.put(c);
            i = lead_at + 2;
        } else {
            if (!out.error()) break;
            i = skip_after_bad_pair(in, lead_at);
        }
    }
    return out.finish();
}

// ISO-2022-JP, the standard's state machine with two allowances mail needs:
// an escape sequence right after another is not an error (joined encoded
// words and many mailers write "ESC ( B ESC $ B"), and CR and LF inside a
// two-byte run are line breaks, not errors.
std::optional<std::string> decode_iso2022jp(Bytes in, Errors errors) {
    enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    const Index& index = jis0208();
    Sink out(errors, in.size());
    State state = State::Ascii;
    State output_state = State::Ascii;
    unsigned lead = 0;
    std::size_t i = 0;
    while (true) {
        bool end = i == in.size();
        unsigned b = end ? 0 : in[i];
        switch (state) {
            case State::Ascii:
            case State::Roman:
                if (end) return out.finish();
                if (b == 0x1B) {
                    state = State::EscapeStart;
                } else if (b <= 0x7F && b != 0x0E && b != 0x0F) {
                    if (state == State::Roman && b == 0x5C) out.put(0xA5);
                    else if (state == State::Roman && b == 0x7E) out.put(0x203E);
                    else out.put(b);
                } else if (!out.error()) {
                    return out.finish();
                }
                ++i;
                break;
            case State::Katakana:
                if (end) return out.finish();
                if (b == 0x1B) state = State::EscapeStart;
                else if (between(b, 0x21, 0x5F)) out.put(0xFF61 - 0x21 + b);
                else if (!out.error()) return out.finish();
                ++i;
                break;
            case State::LeadByte:
                if (end) return out.finish();
                if (b == 0x1B) {
                    state = State::EscapeStart;
                } else if (between(b, 0x21, 0x7E)) {
                    lead = b;
                    state = State::TrailByte;
                } else if (b == '\r' || b == '\n') {
                    out.put(b);
                } else if (!out.error()) {
                    return out.finish();
                }
                ++i;
                break;
            case State::TrailByte:
                state = State::LeadByte;
                if (!end && between(b, 0x21, 0x7E)) {
                    if (char32_t c = index[(lead - 0x21) * 94 + b - 0x21]) out.put(c);
                    else if (!out.error()) return out.finish();
                    ++i;
                    break;
                }
                if (!out.error()) return out.finish();
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    ++i;
                } else if (!end && b != '\r' && b != '\n') {
                    ++i;
                }
                break;
            case State::EscapeStart:
                if (!end && (b == 0x24 || b == 0x28)) {
                    lead = b;
                    state = State::Escape;
                    ++i;
                    break;
                }
                // The byte is read again in the state before the escape.
                state = output_state;
                if (!out.error()) return out.finish();
                break;
            case State::Escape: {
                std::optional<State> next;
                if (!end) {
                    if (lead == 0x28 && b == 0x42) next = State::Ascii;
                    else if (lead == 0x28 && b == 0x4A) next = State::Roman;
                    else if (lead == 0x28 && b == 0x49) next = State::Katakana;
                    else if (lead == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
                }
                if (next) {
                    state = output_state = *next;
                    ++i;
                    break;
                }
                // Not a designation: the ESC is an error, the two bytes after
                // it are read again.
                state = output_state;
                if (!out.error()) return out.finish();
                --i;
                break;
            }
        }
    }
}

// EUC-KR and Big5 read a byte alone only as ASCII.
char32_t ascii_or_lead(unsigned b) { return b < 0x80 ? b : between(b, 0x81, 0xFE) ? kLead : kBad; }

std::optional<std::string> decode_euc_kr(Bytes in, Errors errors) {
    const Index& index = euc_kr();
    return decode_double_byte(in, errors, ascii_or_lead, [&](unsigned b, unsigned t, Sink& out) {
        char32_t c = between(t, 0x41, 0xFE) ? index[(b - 0x81) * 190 + t - 0x41] : 0;
        if (c != 0) out.put(c);
        return c != 0;
    });
}

std::optional<std::string> decode_big5(Bytes in, Errors errors) {
    const Index& index = big5();
    return decode_double_byte(in, errors, ascii_or_lead, [&](unsigned b, unsigned t, Sink& out) {
        if (!between(t, 0x40, 0x7E) && !between(t, 0xA1, 0xFE)) return false;
        std::size_t p = (b - 0x81) * 157 + t - (t < 0x7F ? 0x40 : 0x62);
        // Four HKSCS codes stand for a letter and a combining mark.
        if (p == 1133 || p == 1135 || p == 1164 || p == 1166) {
            out.put(p < 1164 ? 0xCA : 0xEA);
            out.put(p == 1133 || p == 1164 ? 0x0304 : 0x030C);
            return true;
        }
        char32_t c = index[p];
        if (c != 0) out.put(c);
        return c != 0;
    });
}

// A four-byte gb18030 code's code point, 0 when it has none: the Basic
// Multilingual Plane through the converter (whose ranges are the standard's),
// the planes above by arithmetic.
char32_t gb18030_four_byte(Bytes code, std::size_t pointer) {
    if (pointer == 7457) return 0xE7C7;
    if (pointer >= 189000 && pointer <= 1237575) return static_cast<char32_t>(0x10000 + pointer - 189000);
    if (pointer > 39419) return 0;
    thread_local CodePointReader reader("GB18030");
    return reader.read(std::string_view(reinterpret_cast<const char*>(code.data()), 4));
}

std::optional<std::string> decode_gb18030(Bytes in, Errors errors) {
    const Index& index = gb18030();
    Sink out(errors, in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned b = in[i];
        if (b < 0x80) {
            out.put(b);
            ++i;
            continue;
        }
        if (b == 0x80) {
            out.put(0x20AC);
            ++i;
            continue;
        }
        if (b == 0xFF) {
            if (!out.error()) break;
            ++i;
            continue;
        }
        std::size_t left = in.size() - i;
        if (left < 2) {
            out.error();
            break;
        }
        unsigned b2 = in[i + 1];
        if (between(b2, 0x30, 0x39)) {
            if (left < 3 || (between(in[i + 2], 0x81, 0xFE) && left < 4)) {
                out.error();
                break;
            }
            unsigned b3 = in[i + 2];
            unsigned b4 = between(b3, 0x81, 0xFE) ? in[i + 3] : 0;
            if (!between(b3, 0x81, 0xFE) || !between(b4, 0x30, 0x39)) {
                // Only the first byte is spent; the rest is read again.
                if (!out.error()) break;
                ++i;
                continue;
            }
            std::size_t p = (b - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + b4 - 0x30;
            if (char32_t c = gb18030_four_byte(in.substr(i, 4), p)) out.put(c);
            else if (!out.error()) break;
            i += 4;
            continue;
        }
        char32_t c = 0;
        if (between(b2, 0x40, 0x7E) || between(b2, 0x80, 0xFE)) c = index[(b - 0x81) * 190 + b2 - (b2 < 0x7F ? 0x40 : 0x41)];
        if (c != 0) {
            out.put(c);
            i += 2;
        } else {
            if (!out.error()) break;
            i = skip_after_bad_pair(in, i);
        }
    }
    return out.finish();
}

std::optional<std::string> decode_utf16(Bytes in, bool big_endian, Errors errors) {
    Sink out(errors, in.size());
    char32_t lead_surrogate = 0;
    std::size_t i = 0;
    for (; i + 1 < in.size(); i += 2) {
        char32_t unit = big_endian ? (in[i] << 8) | in[i + 1] : (in[i + 1] << 8) | in[i];
        if (lead_surrogate != 0) {
            char32_t lead = std::exchange(lead_surrogate, 0);
            if (between(unit, 0xDC00, 0xDFFF)) {
                out.put(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            if (!out.error()) return out.finish();
        }
        if (between(unit, 0xD800, 0xDBFF)) {
            lead_surrogate = unit;
        } else if (between(unit, 0xDC00, 0xDFFF)) {
            if (!out.error()) return out.finish();
        } else {
            out.put(unit);
        }
    }
    if (lead_surrogate != 0 || i < in.size()) out.error();
    return out.finish();
}

std::optional<std::string> decode_utf8(std::string_view bytes, Errors errors) {
    if (errors == Errors::Replace) return core::text::utf8_lossy(bytes);
    if (!core::text::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
    label = core::text::trim_ascii(label, "\t\n\f\r ");
    for (const Label& l : kLabels)
        if (core::text::iequals_ascii(l.label, label)) return l.encoding;
    return std::nullopt;
}

std::string_view encoding_name(Encoding encoding) { return kNames[static_cast<std::size_t>(encoding)]; }

std::optional<std::string> decode(std::string_view bytes, Encoding encoding, Errors errors) {
    Bytes in = as_bytes(bytes);
    switch (encoding) {
        case Encoding::Utf8:
            return decode_utf8(bytes, errors);
        case Encoding::Gbk:
        case Encoding::Gb18030:
            return decode_gb18030(in, errors);  // GBK's decoder is gb18030's
        case Encoding::Big5:
            return decode_big5(in, errors);
        case Encoding::EucJp:
            return decode_euc_jp(in, errors);
        case Encoding::Iso2022Jp:
            return decode_iso2022jp(in, errors);
        case Encoding::ShiftJis:
            return decode_shift_jis(in, errors);
        case Encoding::EucKr:
            return decode_euc_kr(in, errors);
        case Encoding::Replacement:
            if (bytes.empty()) return std::string();
            if (errors == Errors::Fail) return std::nullopt;
            return std::string(kReplacement);
        case Encoding::Utf16Be:
        case Encoding::Utf16Le:
            // A byte-order mark decides over the label.
            if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3), errors);
            if (bytes.starts_with("\xFE\xFF")) return decode_utf16(in.substr(2), true, errors);
            if (bytes.starts_with("\xFF\xFE")) return decode_utf16(in.substr(2), false, errors);
            return decode_utf16(in, encoding == Encoding::Utf16Be, errors);
        case Encoding::XUserDefined: {
            std::string out;
            out.reserve(bytes.size() * 3);
            for (unsigned char b : in) core::text::append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
            return out;
        }
        default:
            break;
    }
    const HighHalf* table = single_byte_table(encoding);
    if (!table) return std::nullopt;
    return decode_single_byte(in, *table, errors);
}

std::optional<std::string> decode_with_iconv(std::string_view bytes, const char* iconv_name, Errors errors) {
    Iconv cv(iconv_name);
    if (!cv.ok()) return std::nullopt;
    bool lossy = errors == Errors::Replace;
    auto out = cv.run(bytes, lossy);
    if (out && lossy) return core::text::utf8_lossy(*out);
    return out;
}

bool has_iso2022jp_escapes(std::string_view bytes) {
    bool designates = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
        if (bytes[i] != '\x1B' || designates) continue;
        std::string_view next = bytes.substr(i + 1, 2);
        designates = next == "$B" || next == "$@" || next == "(J" || next == "(I";
    }
    return designates;
}

}  // namespace core::mime::charset
