/*
 * Checks how manifest text turns into an approved manifest or an error. Most tests take the valid
 * seven-entry JSON from the fixture, change one value, dump it and compare the error detail, so a
 * failure points at one rule. The shipped list is loaded on its own path and checked for its
 * pinned values and for entries that were never filled in. The last tests cover the choice of
 * files by feature and memory, and the feature names.
 */
#include "fennu/models/manifest.hpp"

#include <gtest/gtest.h>

#include "manifest_fixture.hpp"

namespace fennu::models {
namespace {

using Json = nlohmann::ordered_json;
using namespace testing;

// Gives "ok" for a manifest that parses, so accepted and refused input can both be checked with
// one string comparison.
std::string parse_error(const Json& manifest) {
    auto parsed = parse_approved_manifest(manifest.dump());
    return parsed ? std::string("ok") : parsed.error().detail();
}

TEST(Manifest, ShippedListLoadsWithItsSettingsAndFeatures) {
    auto m = load_approved_manifest();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->models.size(), 7u);
    EXPECT_EQ(m->models[0].id, "embeddinggemma-2-text-q8");
    EXPECT_EQ(m->models[0].size, 309855456u);
    // Entries are checked by index, so reordering the shipped list breaks these lines even when
    // its content is unchanged.
    EXPECT_EQ(m->models[1].requires_ids, std::vector<std::string>{"embeddinggemma-2-text-q8"});
    EXPECT_EQ(m->models[6].size, 4590807392u);
    EXPECT_EQ(m->embedding.dimensions, 768u);
    EXPECT_EQ(m->embedding.stored_dimensions, 256u);
    EXPECT_EQ(m->embedding.image_tokens, 280u);
    EXPECT_EQ(m->embedding.query_prefix, "task: search result | query: ");
    EXPECT_EQ(m->embedding.document_prefix, "title: {title} | text: ");
    EXPECT_TRUE(m->embedding.forbid_float16);
    EXPECT_EQ(m->files_for_feature(ModelFeature::search, false).size(), 2u);
    EXPECT_EQ(m->files_for_feature(ModelFeature::speech, false).size(), 1u);
    EXPECT_EQ(m->files_for_feature(ModelFeature::rerank, false).size(), 2u);
    // Six of the seven: two for search, one for speech, two for rerank and one for answers,
    // because the small and large answer models replace each other.
    EXPECT_EQ(m->files_for_feature(ModelFeature::all, true).size(), 6u);
}

// What a release list must not hold: a value that stands for one not yet known. Empty when none.
std::string placeholder_in(const ApprovedManifest& m) {
    // Entries are taken in list order and the first finding is returned with the entry's id in
    // front, so a second problem shows only after the first is gone.
    for (const ModelFile& f : m.models) {
        if (f.revision == std::string(40, '0')) return f.id + ": revision of zeros";
        if (f.sha256 == std::string(64, '0')) return f.id + ": digest of zeros";
        // This must come before the cut below, which removes the hub address by length alone and
        // would give a meaningless path for another host.
        if (!f.source.starts_with(kHubAddress)) return f.id + ": source outside the hub";
        // "{hub}{owner}/{repository}", nothing more and nothing less.
        const std::string path = f.source.substr(kHubAddress.size());
        const auto slash = path.find('/');
        // Refuses a missing slash, an empty owner, an empty repository and a second slash. For
        // "a/b/resolve" the first slash is at 1 and another follows at 3, so it is refused.
        if (slash == std::string::npos || slash == 0 || slash + 1 == path.size() ||
            path.find('/', slash + 1) != std::string::npos)
            return f.id + ": source is not a hub repository";
        std::string owner = path.substr(0, slash);
        // Upper-casing makes the owner comparison ignore case. The cast to unsigned char is needed
        // because toupper is undefined for negative char values.
        for (char& c : owner) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (owner == "PLACEHOLDER") return f.id + ": placeholder owner";
    }
    return {};
}

TEST(Manifest, ShippedListHoldsNoPlaceholder) {
    auto shipped = load_approved_manifest();
    ASSERT_TRUE(shipped) << shipped.error().message();
    // Comparing with an empty string, not just testing for emptiness, makes a failure print the
    // entry and the reason.
    EXPECT_EQ(placeholder_in(*shipped), "");
    // The second-look files' revision and digest are the published ones, not the release
    // table's sizes: the download checks both.
    EXPECT_EQ(shipped->models[2].size, 1834435360u);
    EXPECT_EQ(shipped->models[3].size, 822541024u);

    // Each kind of placeholder is caught, in an otherwise valid list.
    struct Case {
        const char* field;
        const char* value;
        const char* found;
    };
    const Case cases[] = {
        {"revision", "0000000000000000000000000000000000000000", "revision of zeros"},
        {"sha256", "0000000000000000000000000000000000000000000000000000000000000000",
         "digest of zeros"},
        {"source", "https://huggingface.co/PLACEHOLDER/whisper-base-GGML", "placeholder owner"},
        {"source", "https://huggingface.co/placeholder/x", "placeholder owner"},
        {"source", "https://huggingface.co/whisper-base", "source is not a hub repository"},
        {"source", "https://huggingface.co/a/b/resolve", "source is not a hub repository"},
        {"source", "https://example.com/a/b", "source outside the hub"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so a value changed by one case can't cause the
        // finding of the next.
        ApprovedManifest m = *shipped;
        ModelFile& speech = m.models[4];
        // The field names are C strings. Without the string_view the comparison would be between
        // pointers, not text.
        if (std::string_view(c.field) == "revision") speech.revision = c.value;
        if (std::string_view(c.field) == "sha256") speech.sha256 = c.value;
        if (std::string_view(c.field) == "source") speech.source = c.value;
        EXPECT_EQ(placeholder_in(m), std::string("whisper-base-q5_1: ") + c.found) << c.value;
    }
}

// Each case breaks one field of the second entry, so every expected error starts with "vision: ".
TEST(Manifest, EntryChecksInOrderWithTheEntryId) {
    struct Case {
        const char* what;
        const char* key;
        Json value;
        std::string error;
    };
    const std::string hex64(64, 'c');
    // The length cases sit one below and one above the limit, 63 and 65 for a digest. The "host
    // prefix only" case matches the hub address up to ".co" and differs at the next character, so
    // it passes only if the slash after the host is part of the comparison.
    const std::vector<Case> cases = {
        {"upper-case digest", "sha256", std::string(64, 'C'),
         "sha256 must be 64 lowercase hex characters"},
        {"short digest", "sha256", std::string(63, 'c'),
         "sha256 must be 64 lowercase hex characters"},
        {"long digest", "sha256", std::string(65, 'c'),
         "sha256 must be 64 lowercase hex characters"},
        {"upper-case revision", "revision", std::string(40, 'A'),
         "revision must be a full 40-character commit id"},
        {"short revision", "revision", std::string(39, 'a'),
         "revision must be a full 40-character commit id"},
        {"other host", "source", "https://example.com/x",
         "source must be an https://huggingface.co/ repository"},
        {"http hub", "source", "http://huggingface.co/x",
         "source must be an https://huggingface.co/ repository"},
        {"host prefix only", "source", "https://huggingface.co.evil/x",
         "source must be an https://huggingface.co/ repository"},
        {"two dots inside", "file", "a..b.gguf", "file must be a plain relative file name"},
        {"absolute", "file", "/etc/passwd", "file must be a plain relative file name"},
        {"slash", "file", "sub/x.gguf", "file must be a plain relative file name"},
        {"leading dash", "file", "-rf.gguf", "file must be a plain relative file name"},
        {"leading dot", "file", ".hidden.gguf", "file must be a plain relative file name"},
        {"control character", "file", "a\nb.gguf", "file must be a plain relative file name"},
        {"empty", "file", "", "file must be a plain relative file name"},
        {"zero size", "size", 0, "size and license are required"},
        {"empty license", "license", "", "size and license are required"},
        {"unknown requirement", "requires", Json::array({"text", "nope"}),
         "requires unknown model nope"},
    };
    for (const Case& c : cases) {
        // A new list for each case keeps the other six entries and the remaining fields valid.
        Json list = seven_entries();
        list[1][c.key] = c.value;
        EXPECT_EQ(parse_error(manifest_with(list)), "vision: " + c.error) << c.what;
    }

    // An absent size gives the same error as a size of zero and carries the entry's id. An absent
    // license is different: the reader reports it as a missing field, as the next test shows.
    Json no_size = seven_entries();
    no_size[2].erase("size");
    EXPECT_EQ(parse_error(manifest_with(no_size)), "rerank-text: size and license are required");

    // An entry may name itself as a requirement, since its id is in the list.
    Json self_required = seven_entries();
    self_required[0]["requires"] = {"text"};
    EXPECT_EQ(parse_error(manifest_with(self_required)), "ok");

    // The first invalid entry decides, whatever comes later.
    Json two_bad = seven_entries();
    two_bad[3]["revision"] = "x";
    two_bad[5]["sha256"] = "x";
    EXPECT_EQ(parse_error(manifest_with(two_bad)),
              "rerank-vision: revision must be a full 40-character commit id");
}

// These errors come from reading the JSON, before the checks on entries, so they name a field and,
// in most cases here, a place in the text instead of an entry id.
TEST(Manifest, ReaderErrorsNameTheFieldAndPosition) {
    Json no_license = seven_entries();
    no_license[4].erase("license");
    // Only the start of the message is compared, because the position depends on the exact dumped
    // text.
    const std::string missing = parse_error(manifest_with(no_license));
    EXPECT_TRUE(missing.starts_with("missing field `license` at line ")) << missing;

    const std::string empty_object = parse_error(Json::object());
    EXPECT_TRUE(empty_object.starts_with("missing field `version`")) << empty_object;

    auto twice = parse_approved_manifest("{\n  \"version\": 1,\n  \"version\": 2\n}\n");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().detail(), "duplicate field `version` at line 3 column 11");

    auto syntax = parse_approved_manifest("{\n  \"version\": 1,,\n}");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().detail().find(" at line 2 column "), std::string::npos)
        << syntax.error().message();

    Json wrong_type = manifest_with(seven_entries());
    wrong_type["models"][0]["size"] = "ten";
    const std::string typed = parse_error(wrong_type);
    EXPECT_TRUE(typed.starts_with("invalid type for `size`")) << typed;
    EXPECT_NE(typed.find(" at line "), std::string::npos) << typed;

    // A negative number counts as the wrong type, not as an unsupported version.
    Json negative = manifest_with(seven_entries());
    negative["version"] = -1;
    EXPECT_TRUE(parse_error(negative).starts_with("invalid type for `version`"));

    // Unknown keys are ignored, at every level.
    Json extra = manifest_with(seven_entries());
    extra["$comment"] = "note";
    extra["later"] = 3;
    extra["models"][0]["extra"] = true;
    extra["runtime"]["other"] = 1;
    EXPECT_EQ(parse_error(extra), "ok");
}

TEST(Manifest, EmbeddingSettingsAreChecked) {
    // Each pair breaks one setting: 769 is one more than the 768 dimensions, the image token count
    // may not be zero, and float16 must stay forbidden. All three give the same detail, without
    // the name of the setting, so the key is printed on failure.
    for (auto [key, value] : std::vector<std::pair<const char*, Json>>{
             {"stored_dimensions", 769}, {"image_tokens", 0}, {"forbid_float16", false}}) {
        Json m = manifest_with(seven_entries());
        m["runtime"]["embeddinggemma-2"][key] = value;
        EXPECT_EQ(parse_error(m), "embedding runtime settings") << key;
    }
    // Equality is the upper limit: storing all 768 dimensions is allowed.
    Json equal = manifest_with(seven_entries());
    equal["runtime"]["embeddinggemma-2"]["stored_dimensions"] = 768;
    EXPECT_EQ(parse_error(equal), "ok");
}

TEST(Manifest, FeaturesFollowRolesAndMemory) {
    auto m = parse_approved_manifest(manifest_with(seven_entries()).dump());
    ASSERT_TRUE(m) << m.error().message();
    // Reduces the returned entries to their ids, so that both the choice and the order are
    // compared.
    auto ids = [&](ModelFeature f, bool large) {
        std::vector<std::string> out;
        for (const ModelFile* e : m->files_for_feature(f, large)) out.push_back(e->id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(ModelFeature::search, false), (V{"text", "vision"}));
    // The memory flag is true here to show that it doesn't affect speech. It only decides between
    // the small and large answer model.
    EXPECT_EQ(ids(ModelFeature::speech, true), (V{"whisper"}));
    EXPECT_EQ(ids(ModelFeature::answers, false), (V{"small"}));
    EXPECT_EQ(ids(ModelFeature::answers, true), (V{"large"}));
    EXPECT_EQ(ids(ModelFeature::rerank, false), (V{"rerank-text", "rerank-vision"}));
    EXPECT_EQ(ids(ModelFeature::all, false),
              (V{"text", "vision", "rerank-text", "rerank-vision", "whisper", "small"}));
    EXPECT_EQ(ids(ModelFeature::all, true),
              (V{"text", "vision", "rerank-text", "rerank-vision", "whisper", "large"}));

    EXPECT_TRUE(is_large_memory(16ull << 30));
    // The limit is 15 GiB, 15 * 1073741824 = 16106127360 bytes, and belongs to the large side. One
    // byte less counts as small.
    EXPECT_TRUE(is_large_memory(16106127360ull));
    EXPECT_FALSE(is_large_memory(16106127359ull));
    EXPECT_FALSE(is_large_memory(8ull << 30));
}

TEST(Manifest, FeatureNamesAreExact) {
    EXPECT_EQ(feature_from_name("search"), ModelFeature::search);
    EXPECT_EQ(feature_from_name("all"), ModelFeature::all);
    EXPECT_EQ(feature_from_name("rerank"), ModelFeature::rerank);
    // Matching is exact: case, surrounding spaces and the empty string all lead to no value, and
    // so does a word that is used only in role names.
    for (const char* bad : {"Search", " search", "search ", "", "embedding"})
        EXPECT_FALSE(feature_from_name(bad)) << bad;
    EXPECT_STREQ(feature_name(ModelFeature::answers), "answers");
}

}  // namespace
}  // namespace fennu::models
