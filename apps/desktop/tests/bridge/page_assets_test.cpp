/*
 * Checks how embedded, Brotli-packed files become responses for the page. A request path is
 * resolved to a file, falling back to the entry document, and the file is then unpacked and given
 * a content type. A document also gets a fresh nonce, which must be the same in its body and in
 * its content security policy. The fixture builds a small sorted file table, and a counting random
 * source makes the nonces repeatable and shows whether any bytes were drawn. The remaining tests
 * cover which addresses count as the page's own and the exact directives of the policy.
 */
#include "bridge/page_assets.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bridge/csp.hpp"

namespace fennu::desktop::bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// size goes in as the room available and comes back as the number of bytes written, so the final
// resize cuts the buffer to the real stream. Left at full length it would end in zero bytes, and
// decompress must refuse trailing bytes.
std::vector<uint8_t> pack(std::string_view text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small page: the entry document with an inline script waiting for its nonce, a second
// document, a folder with its own index, and files whose names need decoding.
class PageFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        add("/about.html", "<p>about</p>");
        add("/assets/a b.css", "body{}");
        add("/assets/index-CSaPaYvE.js", "export {};");
        add("/docs/index.html", "<p>docs</p>");
        add("/index.html",
            std::string("<script nonce=\"") + std::string(kNoncePlaceholder) + "\">1</script>");
        // Puts the table in byte order of the keys, whatever order the add() calls have.
        // "/index.html" ends up last, which NoEntryDocumentFindsNothing relies on.
        std::sort(files.begin(), files.end(),
                  [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; });
    }
    // Each string and byte vector sits behind its own unique_ptr, so its address stays fixed while
    // keys and packed grow. The entries in files refer to these objects and must not be left
    // pointing at moved ones.
    void add(std::string key, std::string_view text) {
        keys.push_back(std::make_unique<std::string>(std::move(key)));
        packed.push_back(std::make_unique<std::vector<uint8_t>>(pack(text)));
        files.push_back({*keys.back(), *packed.back()});
    }
    std::string_view resolved(std::string_view path) {
        const EmbeddedFile* file = resolve_request(files, path);
        return file ? file->key : std::string_view("(none)");
    }

    std::vector<std::unique_ptr<std::string>> keys;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> packed;
    std::vector<EmbeddedFile> files;
};

// Hands out 0, 1, 2 and so on, carrying on from one fill to the next, so two nonces from the same
// source differ. next also counts the bytes drawn. A failing fill writes nothing and leaves the
// count alone.
class CountingRandom final : public base::RandomSource {
  public:
    std::expected<void, base::RandomFailure> fill(std::span<uint8_t> out) override {
        if (fail) return std::unexpected(base::RandomFailure{});
        for (uint8_t& b : out) b = static_cast<uint8_t>(next++);
        return {};
    }
    bool fail = false;
    unsigned next = 0;
};

// Because "/index.html" is also the answer for a path that matches nothing, a row expecting it may
// be a hit or a miss. The rows for "/about" and "/docs" prove the suffix and folder rules, since a
// miss there would give a different key.
TEST_F(PageFixture, RequestPathsFindTheirFile) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},  // the ".html" rule
        {"/about", "/about.html"},
        {"/about/", "/about.html"},  // one trailing "/" dropped
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/assets/index-CSaPaYvE.js", "/assets/index-CSaPaYvE.js"},
        {"/assets/a%20b.css", "/assets/a b.css"},  // percent escapes decoded
        {"/assets/a%2", "/index.html"},            // a cut escape matches nothing
        {"/missing.png", "/index.html"},           // unknown paths get the entry document
        {"/ABOUT.html", "/index.html"},            // keys are case-sensitive
        {"/INDEX.HTML", "/index.html"},
        {"//about", "/index.html"},  // only one leading "/" is dropped
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(resolved(path), key) << path;
}

TEST_F(PageFixture, NoEntryDocumentFindsNothing) {
    // Leaves out the last entry, "/index.html", so there is no document to fall back on. A miss is
    // then a null pointer, while "/about" is still found.
    std::vector<EmbeddedFile> without(files.begin(), files.end() - 1);
    EXPECT_EQ(resolve_request(without, "/missing"), nullptr);
    EXPECT_NE(resolve_request(without, "/about"), nullptr);
}

TEST(PageAssets, ContentTypes) {
    // Eight signature bytes and four filler dots make the length of 12.
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    // The two font.dat rows share a key and differ in their first bytes alone, so their types can
    // only come from the content. When neither the name nor the bytes tell anything, as with plain
    // words or an empty file, the type is application/octet-stream.
    const std::vector<std::tuple<std::string_view, std::string, std::string_view>> cases = {
        {"/index.html", "<!doctype html>", "text/html"},
        {"/assets/index-CSaPaYvE.js", "export{}", "text/javascript"},
        {"/assets/index-BMqC1o2c.css", "body{}", "text/css"},
        {"/assets/128x128@2x-DeB-pJu_.png", png, "image/png"},
        {"/assets/Geist-Variable-p2GUc8qZ.woff2", "wOF2....", "font/woff2"},
        {"/icon.svg", "<svg/>", "image/svg+xml"},
        // the extension is not a web type: the content says what it is
        {"/assets/icon.bin", png, "image/png"},
        {"/assets/font.dat", "wOF2....", "font/woff2"},
        {"/assets/font.dat", "wOFF....", "font/woff"},
        {"/assets/photo", "\xff\xd8\xff\xe0", "image/jpeg"},
        {"/assets/blob", "plain words", "application/octet-stream"},
        {"/assets/empty", "", "application/octet-stream"},
    };
    for (const auto& [key, content, type] : cases) {
        const auto bytes =
            std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
        EXPECT_EQ(content_type(key, bytes), type) << key;
    }
}

TEST_F(PageFixture, ServesDecodedBytesWithTheirType) {
    CountingRandom random;
    auto script = serve_page(files, "/assets/index-CSaPaYvE.js", random);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "export {};");
    EXPECT_EQ(script->content_type, "text/javascript");
    // Only documents carry a policy; a script is sent without one.
    EXPECT_FALSE(script->csp);
    EXPECT_EQ(random.next, 0u);  // no nonce drawn for a file that is not a document
}

TEST_F(PageFixture, EveryDocumentGetsItsOwnNonce) {
    // One source serves both requests, so its count runs on and the second document draws
    // different bytes. A nonce reused between the two would make the policies equal.
    CountingRandom random;
    auto first = serve_page(files, "/", random);
    auto second = serve_page(files, "/", random);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->csp && second->csp);
    EXPECT_NE(*first->csp, *second->csp);
    for (const auto* response : {&*first, &*second}) {
        // The text before the nonce, <script nonce=", is 15 characters long, and the nonce takes
        // the 32 after it. Comparing the whole body on the next line then shows that nothing else
        // in the document changed.
        const std::string nonce = response->body.substr(15, 32);
        EXPECT_EQ(response->body, "<script nonce=\"" + nonce + "\">1</script>");
        EXPECT_THAT(*response->csp, HasSubstr("script-src 'self' 'nonce-" + nonce + "'"));
        EXPECT_THAT(*response->csp, HasSubstr("style-src 'self' 'nonce-" + nonce + "'"));
    }
    EXPECT_THAT(first->body, Not(HasSubstr(kNoncePlaceholder)));
}

TEST_F(PageFixture, FailuresAreErrors) {
    CountingRandom random;
    random.fail = true;
    EXPECT_FALSE(serve_page(files, "/", random));  // no document without a fresh nonce

    const std::vector<uint8_t> damaged = {0x1b, 0xff, 0x00, 0x12};
    EXPECT_FALSE(decompress({"/x.js", damaged}));
    // A valid stream followed by one extra byte. Decoding "abc" successfully is not enough; the
    // packed data must be used up exactly.
    std::vector<uint8_t> trailing = pack("abc");
    trailing.push_back(0);
    EXPECT_FALSE(decompress({"/x.js", trailing}));
}

TEST(PageUri, OnlyThePageOriginIsShown) {
    // The scheme is matched without regard to case, and a path, a query, a fragment or nothing at
    // all may follow the host.
    for (std::string_view uri : {"fennu://localhost/", "fennu://localhost", "FENNU://localhost/x",
                                 "fennu://localhost/assets/a.js?n=1", "fennu://localhost#top"})
        EXPECT_TRUE(is_page_uri(uri)) << uri;
    // Several of these differ from the page's origin by one detail: a port, a user name, a longer
    // host that begins with localhost, a longer scheme, or a single slash. A plain prefix
    // comparison would accept some of them.
    for (std::string_view uri :
         {"file:///", "file:///etc/hostname", "http://localhost:1420/", "https://example.com/",
          "about:blank", "fennu://evil/", "fennu://localhost:1420/", "fennu://user@localhost/",
          "fennu://localhost.example.com/", "fennu-thumb://localhost/x", "fennu:/localhost/",
          "data:text/html,x", "", "fennu"})
        EXPECT_FALSE(is_page_uri(uri)) << uri;
}

// Splits a policy header into names and values so that tests need not depend on directive order.
// For "a 1; b 2" the first part ends at 3 and the next starts at 5; the last search finds nothing,
// end becomes the size 8, and at moves to 10, which stops the loop.
std::map<std::string, std::string> directives_of(const std::string& header) {
    std::map<std::string, std::string> directives;
    std::size_t at = 0;
    while (at <= header.size()) {
        const std::size_t end = std::min(header.find("; ", at), header.size());
        const std::string part = header.substr(at, end - at);
        const std::size_t space = part.find(' ');
        // emplace reports false for a name already present, so a repeated directive fails here
        // instead of vanishing in the map.
        EXPECT_TRUE(directives.emplace(part.substr(0, space), part.substr(space + 1)).second)
            << part;
        at = end + 2;
    }
    return directives;
}

TEST(PageCsp, DirectivesConfineThePage) {
    std::map<std::string, std::string> expected = {
        {"base-uri", "'none'"},
        // The page fetches nothing; recordings stream to its media elements.
        {"connect-src", "'none'"},
        {"default-src", "'self'"},
        {"font-src", "'self'"},
        {"form-action", "'none'"},
        {"frame-ancestors", "'none'"},
        {"img-src", "'self' data: fennu-capture: fennu-thumb:"},
        {"media-src", "'self' fennu-media:"},
        {"object-src", "'none'"},
        {"script-src", "'self' 'nonce-0123abcd'"},
        {"style-src", "'self' 'nonce-0123abcd'"},
    };
    // The maps must be equal, so a directive that is missing, added or loosened fails the test.
    EXPECT_EQ(directives_of(page_csp("0123abcd")), expected);
    // The loopback stream's exact origin, for media alone.
    expected["media-src"] = "'self' fennu-media: http://127.0.0.1:40123";
    EXPECT_EQ(directives_of(page_csp("0123abcd", "http://127.0.0.1:40123")), expected);
}

TEST(PageCsp, NoncesAreFreshHex) {
    CountingRandom random;
    auto a = new_nonce(random);
    auto b = new_nonce(random);
    ASSERT_TRUE(a && b);
    // 32 hex digits carry 128 bits. The tests that cut the nonce out of a served body depend on
    // this length.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace fennu::desktop::bridge
