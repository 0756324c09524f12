// Pages, Numbers and Keynote packages: Snappy-framed protocol-buffer streams under "Index/". The
// object graph is not interpreted; the wire format is walked for the strings of two message types.

#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "archive.hpp"
#include "document_text.hpp"
#include "fennu/base/utf8.hpp"
#include "iwork_wire.hpp"
#include "readers.hpp"

namespace fennu::extract {

// Filters by prefix and suffix, so "Index/Tables/Tile.iwa" stays while "Index/MasterSlide-1.iwa"
// goes.
std::vector<std::string> iwa_entries(const Archive& archive) {
    std::vector<std::string> names;
    for (const std::string& name : archive.names()) {
        if (name.size() > 5 && name.starts_with("Index/") && name.ends_with(".iwa") &&
            !name.starts_with("Index/MasterSlide") && !name.starts_with("Index/Metadata"))
            names.push_back(name);
    }
    return names;
}

// Each chunk is a zero byte, a three-byte little-endian length and one raw Snappy block. The
// header 00 05 01 00 announces 5 + 256 = 261 bytes, so the next chunk starts 265 bytes further on.
std::optional<std::string> decode_iwa_chunks(std::string_view entry) {
    std::string out;
    std::size_t pos = 0;
    while (entry.size() - pos >= 4 && entry[pos] == '\0') {
        const auto byte = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(entry[at]));
        };
        const std::size_t length = byte(pos + 1) | byte(pos + 2) << 8 | byte(pos + 3) << 16;
        // The length is checked against what is left after the header, which keeps `pos` within
        // the entry and the unsigned subtractions from wrapping.
        if (length == 0 || length > entry.size() - pos - 4) break;
        const std::string_view block = entry.substr(pos + 4, length);
        std::size_t declared = 0;
        if (!snappy::GetUncompressedLength(block.data(), block.size(), &declared)) break;
        // The size a block declares is held against the remaining allowance before the buffer
        // grows, so a small block cannot claim a huge allocation.
        if (declared > kIwaDecompressedCap - out.size()) break;
        const std::size_t old = out.size();
        out.resize(old + declared);
        if (!snappy::RawUncompress(block.data(), block.size(), out.data() + old)) break;
        pos += 4 + length;
    }
    // A break leaves `pos` at the start of the chunk that failed, so this one comparison catches
    // every early stop. An empty entry passes and gives an empty string.
    if (pos != entry.size()) return std::nullopt;
    return out;
}

// U+FFFC is dropped before trimming, so a string of such characters and spaces ends up empty and
// adds no blank line.
void append_line(std::string& text, std::string_view s) {
    std::string kept;
    kept.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        if (s.substr(at, 3) == "\xef\xbf\xbc") {
            at += 3;
        } else {
            kept += s[at++];
        }
    }
    const std::string_view trimmed = base::utf8::trim(kept);
    if (trimmed.empty()) return;
    text += trimmed;
    text += '\n';
}

namespace {

// One protocol-buffer message being walked field by field.
class WireFields {
  public:
    explicit WireFields(std::string_view message) : in_(message) {}

    struct Field {
        std::uint64_t number;
        int wire_type;
        std::uint64_t varint;    // wire type 0
        std::string_view bytes;  // wire type 2
    };

    // The next field; nullopt at the end or at the first malformed field.
    std::optional<Field> next() {
        if (pos_ >= in_.size()) return std::nullopt;
        const auto tag = varint();
        if (!tag) return std::nullopt;
        // The low three bits of the tag are the wire type, the rest the field number: 0x1a is 26,
        // which gives field 3 of type 2.
        Field f{*tag >> 3, static_cast<int>(*tag & 7), 0, {}};
        switch (f.wire_type) {
            case 0: {
                const auto v = varint();
                if (!v) return std::nullopt;
                f.varint = *v;
                return f;
            }
            case 1:
                if (!skip(8)) return std::nullopt;
                return f;
            case 2: {
                // The length is compared as 64 bits before it is narrowed to size_t, so an
                // oversized value cannot turn into a small one.
                const auto length = varint();
                if (!length || *length > in_.size() - pos_) return std::nullopt;
                f.bytes = in_.substr(pos_, static_cast<std::size_t>(*length));
                pos_ += static_cast<std::size_t>(*length);
                return f;
            }
            case 5:
                if (!skip(4)) return std::nullopt;
                return f;
            // Group markers and undefined types carry no length to skip by, so the walk ends here.
            default:
                return std::nullopt;
        }
    }

    std::optional<std::uint64_t> varint() { return read_varint(in_, pos_); }

  private:
    bool skip(std::size_t n) {
        if (n > in_.size() - pos_) return false;
        pos_ += n;
        return true;
    }

    // A field's `bytes` point into this view, so the message must outlive the fields taken from
    // it.
    std::string_view in_;
    std::size_t pos_ = 0;
};

// Takes each string in field 3. One that is not valid UTF-8 is passed over and the walk goes on.
void collect_text_storage(std::string_view payload, std::string& text) {
    WireFields fields(payload);
    while (auto f = fields.next())
        if (f->number == 3 && f->wire_type == 2 && is_valid_utf8(f->bytes))
            append_line(text, f->bytes);
}

// Each length-delimited field 3 is itself read as a text storage, so the strings sit one level
// deeper here.
void collect_string_list(std::string_view payload, std::string& text) {
    WireFields fields(payload);
    while (auto f = fields.next())
        if (f->number == 3 && f->wire_type == 2) collect_text_storage(f->bytes, text);
}

}  // namespace

// Seven bits come from each byte, lowest group first, until a byte has its high bit clear: AC 02
// gives 44 + (2 << 7) = 300. `pos` moves past the bytes read even when the result is nullopt.
std::optional<std::uint64_t> read_varint(std::string_view in, std::size_t& pos) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= in.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(in[pos++]);
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// The stream repeats one pattern: a varint length, an info message of that length, then the
// payloads the info announced. Damage returns true, so the text found so far is kept and the
// caller goes on to the next entry; false is left for the text limit.
bool walk_iwa_messages(std::string_view stream, std::string& text) {
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const auto info_length = read_varint(stream, pos);
        if (!info_length || *info_length > stream.size() - pos) return true;
        WireFields info(stream.substr(pos, static_cast<std::size_t>(*info_length)));
        pos += static_cast<std::size_t>(*info_length);

        struct Announced {
            std::uint64_t type = 0;
            std::uint64_t length = 0;
        };
        // The payloads follow the info message in the order it lists them, so the list has to be
        // complete before the first can be located.
        std::vector<Announced> messages;
        while (auto f = info.next()) {
            if (f->number != 2 || f->wire_type != 2) continue;
            // Starts from zeros for each message, so a missing type matches no known one and a
            // missing length consumes nothing.
            Announced m;
            WireFields message_info(f->bytes);
            while (auto g = message_info.next()) {
                if (g->wire_type != 0) continue;
                if (g->number == 1) m.type = g->varint;
                if (g->number == 3) m.length = g->varint;
            }
            messages.push_back(m);
        }
        for (const Announced& m : messages) {
            if (m.length > stream.size() - pos) return true;
            const std::string_view payload = stream.substr(pos, static_cast<std::size_t>(m.length));
            // Moves on for types that are not read as well; otherwise the next payload would be
            // taken from the wrong place.
            pos += static_cast<std::size_t>(m.length);
            if (m.type == kTextStorageType) collect_text_storage(payload, text);
            if (m.type == kStringListType) collect_string_list(payload, text);
            if (over_text_limit(text)) return false;
        }
    }
    return true;
}

Outcome<std::string> iwork_text(std::string_view bytes) {
    auto archive = Archive::open(bytes);
    if (!archive) return archive.failure();
    std::vector<std::string> entries = iwa_entries(*archive);
    constexpr std::string_view kDocument = "Index/Document.iwa";
    if (std::find(entries.begin(), entries.end(), kDocument) == entries.end())
        return JobFailure::failed("no document entry");
    if (entries.size() > kMaxIwaEntries) return JobFailure::too_large();
    // The document entry comes first and the rest by name, so the result does not depend on
    // archive order. This also decides which text survives when the limit cuts the end off.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const std::string& a, const std::string& b) {
                         if ((a == kDocument) != (b == kDocument)) return a == kDocument;
                         return a < b;
                     });
    std::string text;
    for (const std::string& name : entries) {
        auto entry = archive->read(name);
        if (!entry) return entry.failure();
        if (!entry->has_value()) continue;
        const std::optional<std::string> stream = decode_iwa_chunks(**entry);
        // An entry that does not decode is left out and the others still count, while a failed
        // archive read above ends the job.
        if (!stream) continue;
        // Reaching the limit is no failure: the text may be slightly over it here, and
        // extract_text cuts it.
        if (!walk_iwa_messages(*stream, text)) break;
    }
    return text;
}

}  // namespace fennu::extract
