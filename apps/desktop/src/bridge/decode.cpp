/*
 * Turns JSON values into typed results or an error text that names what was found and what was
 * expected. The message builders at the top are shared by the readers below them, which check the
 * JSON type first and the range or name second. RecordReader and ArgsReader sit on top: they find
 * a field and leave its conversion to a reader passed in. For records, the fields are taken first
 * and finish() is called last, since a key absent from an object is not reported before then.
 */
#include "bridge/decode.hpp"

#include <charconv>
#include <limits>

namespace fennu::desktop::bridge::decode {

namespace {

// Puts text in double quotes with escapes, so that control characters show up in a message. Bytes
// from 0x80 up are copied unchanged, which keeps UTF-8 sequences whole.
std::string debug_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
        // the test for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// The shortest text that reads back as the same double, always with a decimal point or an
// exponent so that it cannot pass for an integer ("2.0", "1.5", "1e21").
std::string float_text(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{}) return "?";
    std::string text(buffer, end);
    const auto e = text.find('e');
    if (e != std::string::npos) {
        // to_chars writes a signed exponent of at least two digits. The plus sign and leading
        // zeros are dropped here: 1e+21 becomes 1e21, and 1e-07 becomes 1e-7.
        std::string exponent = text.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            if (exponent[0] == '-') sign = "-";
            exponent.erase(0, 1);
        }
        // The minimum keeps one digit if the exponent is all zeros, where the search finds nothing
        // and returns npos.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        text = text.substr(0, e + 1) + sign + exponent;
    } else if (text.find_first_of(".ni") == std::string::npos) {
        // Reached by whole numbers such as 2, which becomes 2.0. The letters n and i in the search
        // keep nan and inf as they are.
        text += ".0";
    }
    return text;
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

// Two names read "`a` or `b`", three or more read "one of `a`, `b`, `c`", and a single name stands
// alone.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (names.size() == 2)
        return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    if (names.size() > 2) out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

template <typename U>
Result<U> read_unsigned(const Json& value, std::string_view expected) {
    // Tested first because is_number_integer() is also true for unsigned values. A float such as
    // 5.0 matches neither branch and is refused as a wrong type.
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        // Compared before narrowing: 300 read as u8 fails with "invalid value: integer `300`,
        // expected u8" instead of wrapping to 44.
        if (n > std::numeric_limits<U>::max())
            return std::unexpected(invalid_value(value, expected));
        return static_cast<U>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<int64_t>();
        // The sign is checked before the cast, since -1 would turn into the largest uint64_t and
        // pass as a valid u64.
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<U>::max())
            return std::unexpected(invalid_value(value, expected));
        return static_cast<U>(n);
    }
    return std::unexpected(invalid_type(value, expected));
}

// Matches the exact bytes, case included. The result is a position, so reordering a list of names
// changes what callers receive.
std::optional<std::size_t> index_of(std::string_view name,
                                    std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

std::string struct_with(std::string_view type, std::size_t count) {
    return "struct " + std::string(type) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
}

}  // namespace

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<int64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + float_text(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            break;
    }
    return "nothing";
}

Result<std::string> read_text(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<base::SecretBuffer> read_secret(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    base::SecretBuffer out;
    // Reads the string in place; get<std::string>() would make one more copy of the secret in
    // ordinary memory.
    out.append(value.get_ref<const std::string&>());
    return out;
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<uint8_t> read_u8(const Json& value) {
    return read_unsigned<uint8_t>(value, "u8");
}

Result<uint32_t> read_u32(const Json& value) {
    return read_unsigned<uint32_t>(value, "u32");
}

Result<uint64_t> read_u64(const Json& value) {
    return read_unsigned<uint64_t>(value, "u64");
}

Result<std::size_t> read_count(const Json& value) {
    return read_unsigned<std::size_t>(value, "usize");
}

Result<int64_t> read_i64(const Json& value) {
    // Unsigned values must be caught before the signed branch, which would also accept them:
    // 9223372036854775808 is one above the int64_t maximum and would come out negative.
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::unexpected(invalid_value(value, "i64"));
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::unexpected(invalid_type(value, "i64"));
}

Result<double> read_number(const Json& value) {
    // Integers are accepted too, so 3 reads as 3.0; beyond 2^53 the conversion may round.
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

Result<std::vector<std::string>> read_texts(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        auto text = read_text(item);
        // The first item that is not a string ends the reading. Its error does not say at which
        // position it stood.
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

Result<std::size_t> read_variant(const Json& value, std::string_view type,
                                 std::span<const std::string_view> names) {
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "enum " + std::string(type)));
    const auto& name = value.get_ref<const std::string&>();
    if (auto index = index_of(name, names)) return *index;
    return std::unexpected(unknown_variant(name, names));
}

// Checks in turn that the value is an object, that the tag is there, that it is a string and that
// its name is known. The object's other fields are not looked at.
Result<std::size_t> read_tag(const Json& value, std::string_view type, std::string_view tag,
                             std::span<const std::string_view> names) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(type)));
    auto it = value.find(tag);
    if (it == value.end()) return std::unexpected(missing_field(tag));
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "variant identifier"));
    const auto& name = it->get_ref<const std::string&>();
    if (auto index = index_of(name, names)) return *index;
    return std::unexpected(unknown_variant(name, names));
}

// Keeps a reference to the value and views of the type name and keys, so all of them must outlive
// the reader.
RecordReader::RecordReader(const Json& value, std::string_view type,
                           std::span<const std::string_view> keys, bool arrays)
    : value_(value), type_(type), keys_(keys), arrays_(arrays) {}

// An index must be below the number of keys, as the object branch does not check it.
Result<const Json*> RecordReader::at(std::size_t index) const {
    if (value_.is_object()) {
        auto it = value_.find(keys_[index]);
        return it == value_.end() ? nullptr : &*it;
    }
    if (arrays_ && value_.is_array()) {
        if (index < value_.size()) return &value_[index];
        // A short array fails here, not in finish(). With three keys and two elements, index 2
        // gives "invalid length 2, expected struct T with 3 elements" for a type T. The index
        // equals the array's length only when fields are read in order from 0.
        return std::unexpected(invalid_length(index, struct_with(type_, keys_.size())));
    }
    return std::unexpected(invalid_type(value_, "struct " + std::string(type_)));
}

// Meant to run after the fields were taken. An object reports the first absent key in declared
// order, even if its field was read as absent before; four elements for three keys give "invalid
// length 4, expected fewer elements in array".
std::optional<std::string> RecordReader::finish() const {
    if (value_.is_object()) {
        for (std::string_view key : keys_)
            if (!value_.contains(key)) return missing_field(key);
        return std::nullopt;
    }
    if (arrays_ && value_.is_array()) {
        if (value_.size() > keys_.size())
            return invalid_length(value_.size(), "fewer elements in array");
        return std::nullopt;
    }
    return invalid_type(value_, "struct " + std::string(type_));
}

const Json* ArgsReader::find(std::string_view key) const {
    // Arguments that are not an object count as having no keys: required() then reports a missing
    // key and optional() leaves its output empty.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

// Becomes the detail inside fail(), so the command and key appear twice: "invalid args `id` for
// command `open`: command open missing required key id".
std::string ArgsReader::missing_key(std::string_view key) const {
    return "command " + std::string(command_) + " missing required key " + std::string(key);
}

std::string ArgsReader::fail(std::string_view key, std::string_view detail) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + std::string(detail);
}

}  // namespace fennu::desktop::bridge::decode
