#pragma once
// Strict reading of command arguments from JSON, failing with the JSON reader's texts the page
// already knows ("invalid type: string \"x\", expected f64"). The generated decoders
// (bridge/command_args.cpp) are built from these pieces only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennu/base/secret.hpp"

namespace fennu::desktop::bridge::decode {

using Json = nlohmann::json;

// A value read, or the detail of why it does not fit.
template <typename T>
using Result = std::expected<T, std::string>;

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence",
// "map".
std::string describe(const Json& value);

Result<std::string> read_text(const Json& value);
// A key or passphrase: the text in a buffer that is wiped when released.
Result<base::SecretBuffer> read_secret(const Json& value);
Result<bool> read_bool(const Json& value);
Result<uint8_t> read_u8(const Json& value);
Result<uint32_t> read_u32(const Json& value);
Result<uint64_t> read_u64(const Json& value);
Result<std::size_t> read_count(const Json& value);
Result<int64_t> read_i64(const Json& value);
Result<double> read_number(const Json& value);
Result<std::vector<std::string>> read_texts(const Json& value);

// A named variant read from its text: the index of the name among `names`.
Result<std::size_t> read_variant(const Json& value, std::string_view type,
                                 std::span<const std::string_view> names);

// A variant tagged inside an object (`{"kind": "slides", "count": 3}`): the index of the name in
// the `tag` field among `names`.
Result<std::size_t> read_tag(const Json& value, std::string_view type, std::string_view tag,
                             std::span<const std::string_view> names);

// The fields of one record, by key from an object (other keys are ignored) or, when `arrays`,
// in declared order from an array of exactly the record's length.
class RecordReader {
  public:
    RecordReader(const Json& value, std::string_view type, std::span<const std::string_view> keys,
                 bool arrays);

    // Reads field `index` into `out`; a key missing from an object is left for `finish`, so that
    // a wrong value anywhere is told before a missing one.
    template <typename T, typename Read>
    std::optional<std::string> take(std::size_t index, T& out, Read read) {
        auto field = at(index);
        if (!field) return std::move(field.error());
        if (*field == nullptr) return std::nullopt;
        auto value = read(**field);
        if (!value) return std::move(value.error());
        out = std::move(*value);
        return std::nullopt;
    }

    // The first key missing from an object, or an array longer than the record.
    std::optional<std::string> finish() const;

  private:
    // The field's value, nullptr when an object lacks it.
    Result<const Json*> at(std::size_t index) const;

    const Json& value_;
    std::string_view type_;
    std::span<const std::string_view> keys_;
    bool arrays_;
};

// The arguments object of one call, read key by key in the body's parameter order. Failures
// come back whole: "invalid args `{key}` for command `{command}`: {detail}".
class ArgsReader {
  public:
    ArgsReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

    template <typename T, typename Read>
    std::optional<std::string> required(std::string_view key, T& out, Read read) const {
        const Json* value = find(key);
        if (value == nullptr) return fail(key, missing_key(key));
        auto read_value = read(*value);
        if (!read_value) return fail(key, read_value.error());
        out = std::move(*read_value);
        return std::nullopt;
    }

    // A key that is missing or null leaves `out` empty.
    template <typename T, typename Read>
    std::optional<std::string> optional(std::string_view key, std::optional<T>& out,
                                        Read read) const {
        const Json* value = find(key);
        if (value == nullptr || value->is_null()) {
            out.reset();
            return std::nullopt;
        }
        auto read_value = read(*value);
        if (!read_value) return fail(key, read_value.error());
        out = std::move(*read_value);
        return std::nullopt;
    }

  private:
    const Json* find(std::string_view key) const;
    std::string missing_key(std::string_view key) const;
    std::string fail(std::string_view key, std::string_view detail) const;

    std::string_view command_;
    const Json& args_;
};

}  // namespace fennu::desktop::bridge::decode
