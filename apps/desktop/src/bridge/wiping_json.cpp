#include "bridge/wiping_json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fennu/base/secret.hpp"

namespace fennu::desktop::bridge {

namespace {

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocators convert freely
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        base::wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// The reader's own texts (its token buffer among them) live in wiping strings.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipingJson = nlohmann::basic_json<std::map, std::vector, WipingString>;

// The reader keeps the raw text of the token it is on, for its error messages, in a plain vector
// it frees unwiped, and offers no way to reach it. An explicit instantiation may name private
// members: these two hand out the reader's lexer and that record, so that the record is grown
// once to hold any token and wiped before it is freed.
using Input = decltype(nlohmann::detail::input_adapter(std::string_view()));
using Reader = nlohmann::detail::parser<WipingJson, Input>;
using Lexer = nlohmann::detail::lexer<WipingJson, Input>;

template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member(Tag) { return Member; }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-template-friend"
struct ReaderLexer {
    using type = Lexer Reader::*;
    friend type member(ReaderLexer);
};
struct TokenRecord {
    using type = std::vector<char> Lexer::*;
    friend type member(TokenRecord);
};
#pragma GCC diagnostic pop
template struct Expose<ReaderLexer, &Reader::m_lexer>;
template struct Expose<TokenRecord, &Lexer::token_string>;

// Texts are filled in place, so no temporary copy is freed on the way.
nlohmann::json plain(const WipingJson& in) {
    using Type = nlohmann::json::value_t;
    switch (in.type()) {
        case Type::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, value] : in.items())
                out[std::string(key.data(), key.size())] = plain(value);
            return out;
        }
        case Type::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& value : in) out.push_back(plain(value));
            return out;
        }
        case Type::string: {
            const auto& text = in.get_ref<const WipingString&>();
            nlohmann::json out = nlohmann::json::string_t();
            out.get_ref<std::string&>().assign(text.data(), text.size());
            return out;
        }
        case Type::boolean:
            return in.get<bool>();
        case Type::number_integer:
            return in.get<int64_t>();
        case Type::number_unsigned:
            return in.get<uint64_t>();
        case Type::number_float:
            return in.get<double>();
        case Type::discarded:
            return nlohmann::json(Type::discarded);
        default:
            return nullptr;
    }
}

template <typename Json>
void wipe_all(Json& value) {
    if (value.is_string()) {
        base::wipe_text(value.template get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_all(item);
    }
}

}  // namespace

nlohmann::json parse_wiping(std::string_view text) {
    WipingJson parsed;
    Reader reader(nlohmann::detail::input_adapter(text), nullptr, false);
    // The reader has taken the first token, which for every command's arguments is "{". Grown now,
    // the record never moves again: no partial copy is freed either.
    auto& record = reader.*member(ReaderLexer{}).*member(TokenRecord{});
    record.reserve(text.size() + 1);
    reader.parse(true, parsed);
    base::wipe(record.data(), record.capacity());
    return plain(parsed);
}

void wipe_texts(nlohmann::json& value) {
    wipe_all(value);
}
void wipe_texts(nlohmann::ordered_json& value) {
    wipe_all(value);
}

std::string dump_wiping(const nlohmann::ordered_json& value) {
    WipingString text;
    nlohmann::detail::serializer<nlohmann::ordered_json> writer(
        nlohmann::detail::output_adapter<char, WipingString>(text), ' ',
        nlohmann::ordered_json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return std::string(text.data(), text.size());
}

}  // namespace fennu::desktop::bridge
