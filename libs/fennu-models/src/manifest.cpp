/*
 * Turns the JSON text of a model manifest into an ApprovedManifest or an error message, and picks
 * out the files a feature needs. The text goes through one SAX parse: CountingIterator counts the
 * bytes consumed, while Builder builds the tree and uses that shared count to note an offset per
 * value. Fields then reads typed values from the tree and turns the offsets into lines and columns
 * for its messages. Entries are checked after the whole list has been read, since one may require
 * another that comes later. The memory helpers at the end tell whether a machine counts as large.
 */
#include "fennu/models/manifest.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"

namespace fennu::models {

using fennu::base::cat;
using Json = nlohmann::ordered_json;

namespace {

// Counts the bytes the JSON reader has consumed, so errors can name a line and column.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points to a counter outside the iterator, so copies made by the JSON reader still add to the
    // one total that Builder reads. The counter must outlive them.
    std::size_t* consumed = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        ++*consumed;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
};

std::string position_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return cat(" at line ", line, " column ", column);
}

struct ParseFailure {
    std::string message;
};

// Builds the document, refuses a key given twice, and remembers where each value starts.
class Builder final : public nlohmann::json_sax<Json> {
  public:
    Builder(std::string_view text, std::size_t* consumed) : text_(text), consumed_(consumed) {}

    Json root;
    // The root is filed under the empty path, a nested value under one such as "/models/2/file".
    // Keys are joined without the escapes of JSON pointers, and Fields must build its paths the
    // same way to find them.
    std::map<std::string, std::size_t> starts;  // JSON pointer -> byte offset
    std::optional<ParseFailure> failure;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(v); }
    // The interface demands this override, but JSON text has no binary values.
    bool binary(binary_t&) override { return put(nullptr); }

    // An open object has an entry on stack_ and paths_, pushed by put, and one on keys_, pushed
    // here. end_object must pop all three to keep them in step.
    bool start_object(std::size_t) override {
        if (!put(Json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    // The set on top of keys_ belongs to the innermost open object, so the same name may appear in
    // two different objects. Returning false ends the parse, and `failure` then holds the message
    // for parse_manifest.
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            failure =
                ParseFailure{cat("duplicate field `", k, "`", position_text(text_, *consumed_))};
            return false;
        }
        pending_key_ = k;
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        stack_.pop_back();
        paths_.pop_back();
        return true;
    }
    // Elements have no names, so an array adds nothing to keys_, and end_array pops just the two
    // stacks that put pushed to.
    bool start_array(std::size_t) override { return put(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        paths_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        std::string what = e.what();
        // Keep the reader's own description, without its "[json.exception...]" tag and position.
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
        // `position` counts the characters read, so the last one read sits at position - 1. Zero
        // is kept as it is, because subtracting from it would wrap round.
        failure = ParseFailure{what + position_text(text_, position > 0 ? position - 1 : 0)};
        return false;
    }

  private:
    // Stores a value at the place the open containers imply: as the root when none is open, under
    // pending_key_ in an object, at the end of an array. A container then becomes the new top of
    // the stacks, so the values that follow land inside it.
    bool put(Json value) {
        const bool container = value.is_object() || value.is_array();
        Json* slot = nullptr;
        std::string path;
        if (stack_.empty()) {
            root = std::move(value);
            slot = &root;
        } else if (stack_.back()->is_object()) {
            path = paths_.back() + "/" + pending_key_;
            slot = &(*stack_.back())[pending_key_];
            *slot = std::move(value);
        } else {
            // The size before the push is the index of the new element, so the path has to be made
            // first. The third model gets "/models/2".
            path = cat(paths_.back(), "/", stack_.back()->size());
            stack_.back()->push_back(std::move(value));
            slot = &stack_.back()->back();
        }
        // The reader has just consumed an opening bracket or the end of a scalar, so the offset is
        // one less than the count. A manifest whose first byte is the opening brace has a count of
        // 1 here, which gives the root offset 0.
        starts[path] = *consumed_ > 0 ? *consumed_ - 1 : 0;
        if (container) {
            stack_.push_back(slot);
            paths_.push_back(path);
        }
        return true;
    }

    std::string_view text_;
    std::size_t* consumed_;
    // These pointers lead into the tree itself. They stay valid because a container gets no new
    // element while one of its children is still open, so its storage does not move under a
    // pointer held here.
    std::vector<Json*> stack_;
    std::vector<std::string> paths_;
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;
};

// Reads typed fields of one object, with serde-like messages that carry a position.
class Fields {
  public:
    // Keeps references to the object and the Builder and a view of the text, so all three must
    // outlive this reader. `path` must be the one under which Builder filed the object, or
    // messages lose their position.
    Fields(const Json& object, std::string path, const Builder& doc, std::string_view text)
        : object_(object), path_(std::move(path)), doc_(doc), text_(text) {}

    std::string at(const std::string& path) const {
        auto it = doc_.starts.find(path);
        return position_text(text_, it == doc_.starts.end() ? 0 : it->second);
    }

    const Json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // An absent field has no position of its own, so the message gives that of the object that
    // lacks it. A field set to null counts as present and fails later on its type.
    std::expected<const Json*, std::string> required(const char* key) const {
        if (const Json* v = find(key)) return v;
        return std::unexpected(cat("missing field `", key, "`", at(path_)));
    }

    std::string wrong_type(const char* key, const char* expected) const {
        return cat("invalid type for `", key, "`: expected ", expected, at(path_ + "/" + key));
    }

    std::expected<std::string, std::string> text(const char* key) const {
        const Json* v = FENNU_TRY(required(key));
        if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
        return v->get<std::string>();
    }

    std::expected<bool, std::string> boolean(const char* key) const {
        const Json* v = FENNU_TRY(required(key));
        if (!v->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
        return v->get<bool>();
    }

    // Fractions and exponent forms such as 1e3 arrive as floats and are refused, as are integers
    // too large for 64 bits. With `max` at UINT32_MAX, 4294967295 passes and 4294967296 is
    // refused.
    std::expected<uint64_t, std::string> unsigned_number(const Json& v, const char* key,
                                                         uint64_t max) const {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
            return std::unexpected(wrong_type(key, "an unsigned integer"));
        const uint64_t n = v.get<uint64_t>();
        if (n > max) return std::unexpected(wrong_type(key, "a smaller unsigned integer"));
        return n;
    }

    std::expected<uint64_t, std::string> unsigned_field(const char* key, uint64_t max) const {
        const Json* v = FENNU_TRY(required(key));
        return unsigned_number(*v, key, max);
    }

    const std::string& path() const { return path_; }

  private:
    const Json& object_;
    std::string path_;
    const Builder& doc_;
    std::string_view text_;
};

// Fields are read in a fixed order and the first bad one ends the read, so one message comes back
// even when several are wrong. Unknown fields are ignored. What the values may contain is left to
// check_entry.
std::expected<ModelFile, std::string> read_entry(const Fields& f) {
    ModelFile m;
    auto id = FENNU_TRY(f.text("id"));
    auto role = FENNU_TRY(f.text("role"));
    auto family = FENNU_TRY(f.text("family"));
    auto license = FENNU_TRY(f.text("license"));
    auto source = FENNU_TRY(f.text("source"));
    auto revision = FENNU_TRY(f.text("revision"));
    auto file = FENNU_TRY(f.text("file"));
    auto sha256 = FENNU_TRY(f.text("sha256"));
    m.id = std::move(id);
    m.role = std::move(role);
    m.family = std::move(family);
    m.license = std::move(license);
    m.source = std::move(source);
    m.revision = std::move(revision);
    m.file = std::move(file);
    m.sha256 = std::move(sha256);
    // A missing size is no error at this point, but check_entry refuses an entry whose size is 0.
    if (const Json* size = f.find("size")) {
        auto n = FENNU_TRY(f.unsigned_number(*size, "size", UINT64_MAX));
        m.size = n;
    }
    if (const Json* req = f.find("requires")) {
        if (!req->is_array()) return std::unexpected(f.wrong_type("requires", "a list of strings"));
        for (const Json& r : *req) {
            // A bad element is reported at the position of the whole list, not at its own.
            if (!r.is_string())
                return std::unexpected(f.wrong_type("requires", "a list of strings"));
            m.requires_ids.push_back(r.get<std::string>());
        }
    }
    return m;
}

std::expected<EmbeddingSettings, std::string> read_settings(const Fields& f) {
    EmbeddingSettings s;
    auto pooling = FENNU_TRY(f.text("pooling"));
    auto normalize = FENNU_TRY(f.boolean("normalize"));
    auto image_tokens = FENNU_TRY(f.unsigned_field("image_tokens", UINT32_MAX));
    auto dimensions = FENNU_TRY(f.unsigned_field("dimensions", UINT64_MAX));
    auto stored_dimensions = FENNU_TRY(f.unsigned_field("stored_dimensions", UINT64_MAX));
    auto query_prefix = FENNU_TRY(f.text("query_prefix"));
    auto document_prefix = FENNU_TRY(f.text("document_prefix"));
    auto images_take_prefix = FENNU_TRY(f.boolean("images_take_prefix"));
    auto forbid_float16 = FENNU_TRY(f.boolean("forbid_float16"));
    s.pooling = std::move(pooling);
    s.normalize = normalize;
    // The limit given to unsigned_field above makes this narrowing lossless.
    s.image_tokens = static_cast<uint32_t>(image_tokens);
    s.dimensions = dimensions;
    s.stored_dimensions = stored_dimensions;
    s.query_prefix = std::move(query_prefix);
    s.document_prefix = std::move(document_prefix);
    s.images_take_prefix = images_take_prefix;
    s.forbid_float16 = forbid_float16;
    return s;
}

// Uppercase digits fail, so a digest or commit id has one accepted spelling.
bool lower_hex(std::string_view s, std::size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A name that is safe to join to the model folder and to pass on a command line: printable ASCII,
// no slash, no "..", and no leading dash or dot.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name.front() == '-' || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    // Bytes above 0x7e fail whether char is signed or not: as signed values they are negative and
    // fall below 0x20. A space is accepted.
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '/'; });
}

// Returns the first problem found, or nothing when the entry passes. `all` must be the complete
// list, since the required ids are looked up in it.
std::optional<std::string> check_entry(const ModelFile& m, const std::vector<ModelFile>& all,
                                       std::string_view hub_address) {
    if (!lower_hex(m.sha256, 64)) return "sha256 must be 64 lowercase hex characters";
    if (!lower_hex(m.revision, 40)) return "revision must be a full 40-character commit id";
    if (!m.source.starts_with(hub_address))
        return cat("source must be an ", hub_address, " repository");
    if (!plain_file_name(m.file)) return "file must be a plain relative file name";
    if (m.size == 0 || m.license.empty()) return "size and license are required";
    for (const std::string& r : m.requires_ids) {
        if (std::none_of(all.begin(), all.end(), [&](const ModelFile& o) { return o.id == r; }))
            return cat("requires unknown model ", r);
    }
    return std::nullopt;
}

}  // namespace

// Matches exactly, including case, against feature_name, so the two directions cannot disagree. A
// new feature must be added to this list as well as to that switch, or its name is not recognised.
std::optional<ModelFeature> feature_from_name(std::string_view name) {
    for (ModelFeature f : {ModelFeature::search, ModelFeature::speech, ModelFeature::answers,
                           ModelFeature::rerank, ModelFeature::all}) {
        if (name == feature_name(f)) return f;
    }
    return std::nullopt;
}

const char* feature_name(ModelFeature feature) {
    switch (feature) {
        case ModelFeature::search:
            return "search";
        case ModelFeature::speech:
            return "speech";
        case ModelFeature::answers:
            return "answers";
        case ModelFeature::rerank:
            return "rerank";
        case ModelFeature::all:
            return "all";
    }
    return "all";
}

// The result keeps the manifest's order and points into `models`, so it is valid only while the
// manifest lives and that list is unchanged.
std::vector<const ModelFile*> ApprovedManifest::files_for_feature(ModelFeature feature,
                                                                  bool large_memory) const {
    // A machine gets one of the two answers roles. With large_memory set, "answers.large" is
    // chosen, and the feature `all` takes everything except "answers".
    const std::string_view chosen_answers = large_memory ? "answers.large" : "answers";
    const std::string_view other_answers = large_memory ? "answers" : "answers.large";
    std::vector<const ModelFile*> out;
    for (const ModelFile& m : models) {
        bool take = false;
        switch (feature) {
            case ModelFeature::search:
                take = m.role.starts_with("embedding.");
                break;
            case ModelFeature::speech:
                take = m.role == "speech";
                break;
            case ModelFeature::answers:
                take = m.role == chosen_answers;
                break;
            case ModelFeature::rerank:
                take = m.role.starts_with("rerank.");
                break;
            case ModelFeature::all:
                take = m.role != other_answers;
                break;
        }
        if (take) out.push_back(&m);
    }
    return out;
}

namespace {

// Works in stages, each relying on the one before: syntax and duplicate keys, then field types,
// then the rules across entries. The tree and its offsets live in `doc`, so the readers made here
// must not outlast this call.
std::expected<ApprovedManifest, std::string> parse_manifest(std::string_view text,
                                                            std::string_view hub_address) {
    std::size_t consumed = 0;
    Builder doc(text, &consumed);
    CountingIterator first{text.data(), &consumed};
    CountingIterator last{text.data() + text.size(), &consumed};
    const bool ok = Json::sax_parse(first, last, &doc);
    // A refused duplicate key and a syntax error both leave their text in `failure`. The fixed
    // message covers a parse that stopped without one.
    if (!ok || doc.failure) {
        return std::unexpected(doc.failure ? doc.failure->message : std::string("invalid JSON"));
    }
    if (!doc.root.is_object())
        return std::unexpected(
            cat("invalid type: expected a manifest object", position_text(text, 0)));

    ApprovedManifest out;
    const Fields top(doc.root, "", doc, text);
    auto version_v = FENNU_TRY(top.required("version"));
    auto version = FENNU_TRY(top.unsigned_number(*version_v, "version", UINT32_MAX));
    out.version = static_cast<uint32_t>(version);

    auto models = FENNU_TRY(top.required("models"));
    if (!models->is_array()) return std::unexpected(top.wrong_type("models", "a list of models"));
    for (std::size_t i = 0; i < models->size(); ++i) {
        const Json& entry = (*models)[i];
        const std::string path = cat("/models/", i);
        if (!entry.is_object())
            return std::unexpected(cat("invalid type: expected a model entry", top.at(path)));
        auto m = FENNU_TRY(read_entry(Fields(entry, path, doc, text)));
        out.models.push_back(std::move(m));
    }

    auto runtime = FENNU_TRY(top.required("runtime"));
    if (!runtime->is_object()) return std::unexpected(top.wrong_type("runtime", "an object"));
    const Fields rt(*runtime, "/runtime", doc, text);
    auto emb = FENNU_TRY(rt.required("embeddinggemma-2"));
    if (!emb->is_object()) return std::unexpected(rt.wrong_type("embeddinggemma-2", "an object"));
    auto settings = FENNU_TRY(read_settings(Fields(*emb, "/runtime/embeddinggemma-2", doc, text)));
    out.embedding = std::move(settings);

    // Runs after the loop above has filled out.models, so a requirement may name an entry further
    // down the list.
    for (const ModelFile& m : out.models) {
        if (auto problem = check_entry(m, out.models, hub_address))
            return std::unexpected(cat(m.id, ": ", *problem));
    }
    const EmbeddingSettings& s = out.embedding;
    // Storing fewer dimensions than the model produces is allowed, storing more is not: with
    // dimensions at 768, a stored value of 768 passes and 769 fails. A manifest that does not
    // forbid float16 is refused as well.
    if (!s.forbid_float16 || s.stored_dimensions > s.dimensions || s.image_tokens == 0)
        return std::unexpected(std::string("embedding runtime settings"));
    return out;
}

}  // namespace

std::expected<ApprovedManifest, ModelError> parse_approved_manifest(std::string_view text,
                                                                    std::string_view hub_address) {
    auto parsed = parse_manifest(text, hub_address);
    if (!parsed) return std::unexpected(ModelError::invalid_manifest(std::move(parsed.error())));
    return std::move(*parsed);
}

std::expected<ApprovedManifest, ModelError> load_approved_manifest() {
    return parse_approved_manifest(approved_manifest_text());
}

// The shift drops the fraction of a GiB, so the limit is 15 full GiB: 16106127360 bytes give 15
// and pass, one byte less gives 14 and does not.
bool is_large_memory(uint64_t physical_bytes) {
    return (physical_bytes >> 30) > 14;
}

// Returns 0 when the system cannot tell, which is_large_memory treats as a small machine. Both
// factors are widened before the product, so 4194304 pages of 4096 bytes give 17179869184.
uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

bool machine_has_large_memory() {
    return is_large_memory(physical_memory_bytes());
}

}  // namespace fennu::models
