// A second reading of the wire records, built on nlohmann's DOM instead of the streaming reader the
// agent uses: the fuzz targets compare the two. The DOM keeps one value per name and loses member
// order, so inputs where two members fill the same field are left to the crash checks alone.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

using nlohmann::json;

// ASCII letters folded, plus the two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN, LONG S).
inline std::string fold(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 3;
        } else if (s.substr(i, 2) == "\xC5\xBF") {
            out += 's';
            i += 2;
        } else {
            char c = s[i++];
            out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
    }
    return out;
}

struct RefField {
    std::string name;
    bool integer = false;
    std::string text;
    std::int64_t number = 0;
};

enum class Verdict { ok, error, ambiguous };

// Reads `value` (already parsed) into `fields` the way a record is read: an object or null; each
// member goes to the field of the same name, else of the same name ignoring case; null leaves a
// field alone; a string field takes only strings, an integer field only integer literals in range.
inline int fieldOf(const std::vector<RefField>& fields, const std::string& key) {
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (fields[f].name == key) return int(f);
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (fold(fields[f].name) == fold(key)) return int(f);
    return -1;
}

// `keys` are the top-level member names as they appeared, repeats included.
inline Verdict readInto(const json& value, const std::vector<std::string>& keys, std::vector<RefField>& fields) {
    if (value.is_null()) return Verdict::ok;
    if (!value.is_object()) return Verdict::error;
    std::vector<int> hits(fields.size(), 0);
    for (const std::string& key : keys)
        if (int idx = fieldOf(fields, key); idx >= 0) ++hits[idx];
    std::vector<const json*> chosen(fields.size(), nullptr);
    for (auto it = value.begin(); it != value.end(); ++it)
        if (int idx = fieldOf(fields, it.key()); idx >= 0) chosen[idx] = &it.value();
    bool ambiguous = false;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (hits[f] > 1) {
            ambiguous = true;
            continue;
        }
        if (!chosen[f]) continue;
        const json& v = *chosen[f];
        if (v.is_null()) continue;
        if (fields[f].integer) {
            if (v.is_number_integer() && !v.is_number_unsigned()) {
                fields[f].number = v.get<std::int64_t>();
            } else if (v.is_number_unsigned() &&
                       v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                fields[f].number = std::int64_t(v.get<std::uint64_t>());
            } else {
                return Verdict::error;
            }
        } else {
            if (!v.is_string()) return Verdict::error;
            fields[f].text = v.get<std::string>();
        }
    }
    return ambiguous ? Verdict::ambiguous : Verdict::ok;
}

// nlohmann's DOM refuses two things RFC 8259 allows: an escaped surrogate without its partner
// (the record reads it as U+FFFD) and a number beyond the double range (never an integer, so
// 0.5 stands in for it). The reference rewrites them its own way: every maximal run of characters
// that can form a number, outside strings, is matched against the grammar; in strings, each
// escape is looked at.
inline std::string toRfc8259(std::string_view text) {
    static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    const auto unitAt = [&](std::size_t i) -> long {
        if (i + 6 > text.size() || text.substr(i, 2) != "\\u") return -1;
        const std::string hex(text.substr(i + 2, 4));
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
        return std::stol(hex, nullptr, 16);
    };
    std::string out;
    bool quoted = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (quoted && text[i] == '\\') {
            const long u = unitAt(i), next = unitAt(i + 6);
            if (u >= 0xD800 && u < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
                out += text.substr(i, 12);
                i += 12;
            } else if (u >= 0xD800 && u < 0xE000) {
                out += "\\ufffd";
                i += 6;
            } else {
                out += text.substr(i, 2);
                i += 2;
            }
        } else if (!quoted && (text[i] == '-' || std::isdigit(static_cast<unsigned char>(text[i])))) {
            const std::size_t end = text.find_first_not_of("0123456789.eE+-", i);
            const std::string run(text.substr(i, end == std::string_view::npos ? text.npos : end - i));
            const bool overflows = std::regex_match(run, number) && json::parse(run, nullptr, false).is_discarded();
            out += overflows ? std::string("0.5") : run;
            i += run.size();
        } else {
            if (text[i] == '"') quoted = !quoted;
            out += text[i++];
        }
    }
    return out;
}

// Parses `text` as the agent's reader would see it: the whole text (`strict`) or its first value.
// A leading byte-order mark is not JSON white space (nlohmann would skip it).
inline std::optional<json> parse(std::string_view original, bool strict, std::vector<std::string>& keys) {
    if (original.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    const std::string text = toRfc8259(original);
    json::parser_callback_t cb = [&keys](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
        return true;
    };
    auto input = nlohmann::detail::input_adapter(text.begin(), text.end());
    json v;
    nlohmann::detail::parser<json, decltype(input)>(std::move(input), cb, /*allow_exceptions_=*/false).parse(strict, v);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace fuzzref
