#include "protocol/protocol.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "base/ascii.h"

namespace vrel {
namespace {

using nlohmann::json;

// ---- writing ----

void appendString(std::string& out, std::string_view s) {
    // Invalid UTF-8 becomes U+FFFD instead of throwing.
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

class ObjectWriter {
public:
    ObjectWriter() { out_ = "{"; }
    void text(std::string_view name, std::string_view value) {
        open(name);
        appendString(out_, value);
    }
    void integer(std::string_view name, std::int64_t value) {
        open(name);
        out_ += std::to_string(value);
    }
    std::string finish() && {
        out_ += '}';
        return std::move(out_);
    }

private:
    void open(std::string_view name) {
        if (out_.size() > 1) out_ += ',';
        appendString(out_, name);
        out_ += ':';
    }
    std::string out_;
};

// ---- reading ----

enum class Kind { text, integer };

struct Field {
    std::string_view name;
    Kind kind;
    std::string* text = nullptr;
    std::int64_t* integer = nullptr;
};

// One character of a member name, folded for comparison. Besides ASCII letters, Unicode's simple case
// folding maps two non-ASCII letters onto ASCII ones: KELVIN SIGN onto k and LONG S onto s.
// `i` is advanced past what was read.
int foldedAt(std::string_view s, std::size_t& i) {
    if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
        i += 3;
        return 'k';
    }
    if (s.compare(i, 2, "\xC5\xBF") == 0) {
        i += 2;
        return 's';
    }
    return static_cast<unsigned char>(lowerAscii(s[i++]));
}

bool equalFold(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (foldedAt(a, i) != foldedAt(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

// Reads one top-level object (or null) into the given fields. Members of other names are skipped
// whatever their value; a field takes only its own JSON type, or null, which leaves it as it is.
class RecordReader {
public:
    explicit RecordReader(std::span<Field> fields) : fields_(fields) {}

    Error error() const { return err_ ? err_ : Error("json: unexpected end of JSON input"); }

    bool null() { return true; }
    bool boolean(bool) {
        return value("bool", [](Field&) { return false; });
    }
    bool number_integer(json::number_integer_t v) {
        return value("number", [&](Field& f) { return setInteger(f, v); });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        // Beyond the signed 64-bit range the literal does not fit the field.
        if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return value("number " + std::to_string(v), [](Field&) { return false; });
        return value("number", [&](Field& f) { return setInteger(f, static_cast<std::int64_t>(v)); });
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        // A fraction or an exponent is never an integer, even when its value is whole. The literal
        // is not quoted: it may be one mended to the double range.
        return value("number", [](Field&) { return false; });
    }
    bool string(json::string_t& v) {
        return value("string", [&](Field& f) {
            if (f.kind != Kind::text) return false;
            *f.text = std::move(v);
            return true;
        });
    }
    bool binary(json::binary_t&) {
        return value("binary", [](Field&) { return false; });
    }

    bool start_object(std::size_t) { return open("object"); }
    bool start_array(std::size_t) { return open("array"); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1) current_ = find(name);
        return true;
    }
    // The parser's own text quotes the input, which may hold a token: keep only the position.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        return fail("json: invalid JSON at byte " + std::to_string(position));
    }

private:
    static bool setInteger(Field& f, std::int64_t v) {
        if (f.kind != Kind::integer) return false;
        *f.integer = v;
        return true;
    }

    // A scalar at the top or as a member's value; `assign` says whether the field took it.
    template <class Assign>
    bool value(const std::string& what, Assign assign) {
        if (depth_ == 0) return fail("json: cannot unmarshal " + what + " into a record");
        if (depth_ > 1 || current_ == nullptr) return true;  // inside a skipped member
        if (!assign(*current_)) return fail(typeText(what, *current_));
        return true;
    }

    bool open(const std::string& what) {
        if (depth_ == 0 && what != "object") return fail("json: cannot unmarshal " + what + " into a record");
        if (depth_ == 1 && current_ != nullptr) return fail(typeText(what, *current_));
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    Field* find(std::string_view name) {
        for (Field& f : fields_)
            if (f.name == name) return &f;
        for (Field& f : fields_)
            if (equalFold(f.name, name)) return &f;
        return nullptr;
    }

    static std::string typeText(const std::string& what, const Field& f) {
        return "json: cannot unmarshal " + what + " into field " + std::string(f.name) + " of type " +
               (f.kind == Kind::text ? "string" : "int64");
    }

    bool fail(std::string text) {
        if (!err_) err_ = Error(std::move(text));
        return false;
    }

    std::span<Field> fields_;
    Field* current_ = nullptr;
    int depth_ = 0;
    Error err_;
};

// ---- where nlohmann's reader and RFC 8259 part ----

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The code unit of the escape "\uXXXX" at s[i], or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    for (std::size_t k = i + 2; k < i + 6; ++k)
        if (!isHex(s[k])) return -1;
    return std::strtol(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16);
}

bool isHigh(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Whether s is a number as RFC 8259 writes one.
bool isJsonNumber(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// nlohmann's reader differs from the grammar in three places, so the text is brought to it first:
// - a leading byte-order mark is skipped there, yet it is no JSON white space: refused here;
// - an escaped surrogate without its partner is refused there, yet it is grammatical (a JavaScript
//   service sends one when it cuts a text inside an emoji): it becomes "\ufffd", as long;
// - a number beyond the double range is refused there, yet it is grammatical: it becomes "0e0..."
//   of the same length, still no integer, so a skipped member is skipped and an integer field
//   refuses it as before.
// `text` is rewritten only when it needs to be; the result views either it or `mended`.
Result<std::string_view> toGrammar(std::string_view text, std::string& mended) {
    if (text.starts_with("\xEF\xBB\xBF")) return {{}, Error("json: invalid JSON at byte 0")};
    const auto replace = [&](std::size_t at, std::string_view with) {
        if (mended.empty()) mended.assign(text);
        mended.replace(at, with.size(), with);
    };
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            if (c == '"') {
                inString = false;
            } else if (c == '\\') {
                const long unit = escapedUnit(text, i);
                if (isHigh(unit) && isLow(escapedUnit(text, i + 6))) {
                    i += 12;
                    continue;
                }
                if (isHigh(unit) || isLow(unit)) replace(i, "\\ufffd");
                i += unit >= 0 ? 6 : 2;
                continue;
            }
            ++i;
        } else if (c == '"') {
            inString = true;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // In JSON text a number always runs until a character that cannot belong to one.
            std::size_t end = i;
            while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
                ++end;
            const std::string_view literal = text.substr(i, end - i);
            if (isJsonNumber(literal) && std::isinf(std::strtod(std::string(literal).c_str(), nullptr))) {
                const std::size_t sign = literal[0] == '-' ? 1 : 0;
                replace(i + sign, "0e" + std::string(literal.size() - sign - 2, '0'));
            }
            i = end;
        } else {
            ++i;
        }
    }
    return {mended.empty() ? text : std::string_view(mended), {}};
}

enum class Trailing { rejected, ignored };

Error readRecord(std::string_view original, std::span<Field> fields, Trailing trailing) {
    std::string mended;
    const Result<std::string_view> text = toGrammar(original, mended);
    if (text.err) return text.err;
    RecordReader reader(fields);
    try {
        const bool ok = json::sax_parse(text.value.data(), text.value.data() + text.value.size(), &reader,
                                        json::input_format_t::json, trailing == Trailing::rejected);
        return ok ? Error() : reader.error();
    } catch (const std::exception&) {
        return Error("json: cannot read the input");
    }
}

}  // namespace

std::string encodeMsg(const Msg& m) {
    ObjectWriter w;
    w.text("type", m.Type);
    if (!m.TimerID.empty()) w.text("timerId", m.TimerID);
    if (!m.Message.empty()) w.text("message", m.Message);
    if (m.RemainingS != 0) w.integer("remainingS", m.RemainingS);
    if (!m.AgentVersion.empty()) w.text("agentVersion", m.AgentVersion);
    return std::move(w).finish();
}

std::string encodeMsgLine(const Msg& m) { return encodeMsg(m) + '\n'; }

std::string encodePairRequest(const PairRequest& r) {
    ObjectWriter w;
    w.text("code", r.Code);
    w.text("deviceName", r.DeviceName);
    return std::move(w).finish();
}

Error decodeMsg(std::string_view json, Msg& out) {
    Msg m;
    std::array<Field, 5> fields{{
        {"type", Kind::text, &m.Type},
        {"timerId", Kind::text, &m.TimerID},
        {"message", Kind::text, &m.Message},
        {"remainingS", Kind::integer, nullptr, &m.RemainingS},
        {"agentVersion", Kind::text, &m.AgentVersion},
    }};
    Error err = readRecord(json, fields, Trailing::rejected);
    out = err ? Msg{} : std::move(m);
    return err;
}

Error decodePairResponse(std::string_view body, PairResponse& out) {
    PairResponse r;
    std::array<Field, 2> fields{{
        {"deviceId", Kind::text, &r.DeviceID},
        {"token", Kind::text, &r.Token},
    }};
    Error err = readRecord(body, fields, Trailing::ignored);
    out = err ? PairResponse{} : std::move(r);
    return err;
}

}  // namespace vrel
