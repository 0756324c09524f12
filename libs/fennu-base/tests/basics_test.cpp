/*
 * Tests for the small building blocks of the base library: error texts, early return on errors,
 * logging scopes, hex, hashing, secret buffers, UUIDs, poisoning locks, the in-memory key store,
 * UTF-8 and panics. Most cases build their own objects and compare results with literal values.
 * The locale test and the panic test change state shared by the whole process, so they put the old
 * value back before they end. The log test relies on nested scopes to do the same.
 */
#include <gtest/gtest.h>

#include <locale.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fennu/base/error.hpp"
#include "fennu/base/hex.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/base/panic.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/base/uuid.hpp"

namespace fennu::base {
namespace {

// What the file-system calls report (an error code) reads as the errno text does, in English.
TEST(OsErrorText, ErrorCodesAreEnglishWhateverTheLocale) {
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string old = ::setlocale(LC_ALL, nullptr);
    // A failed setlocale changes nothing, so this early exit has no locale to restore.
    if (!::setlocale(LC_ALL, "de_DE.utf8")) GTEST_SKIP() << "no German locale to try";
    // The locale may exist without translated messages; then the checks below pass without proving
    // that the text resists translation.
    const bool translated = std::string(std::strerror(EACCES)) != "Permission denied";
    EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              "No such file or directory");
    // Another category keeps its own words.
    EXPECT_EQ(os_error_text(std::make_error_code(std::future_errc::broken_promise)),
              std::make_error_code(std::future_errc::broken_promise).message());
    ::setlocale(LC_ALL, old.c_str());
    // Reported last, after the locale is restored and the expectations have run.
    if (!translated) GTEST_SKIP() << "the C library has no German messages";
}

TEST(IoError, ContextGoesInFrontOfTheCause) {
    // The context goes in front of the text, while the cause and its number stay at the end.
    EXPECT_EQ(IoError::from_errno(ENOSPC, "write").with_context("write asset file").message,
              "write asset file: No space left on device (os error 28)");
    EXPECT_EQ(IoError::other("failed to write whole buffer").with_context("write asset file"),
              IoError::other("write asset file: failed to write whole buffer"));
    EXPECT_EQ(IoError::from_errno(EIO).debug(),
              "IoError { kind: Os, message: \"Input/output error (os error 5)\" }");
}

// An error type other than IoError, so that the macro has to convert the error on its way out.
struct Wrapped {
    IoError io;
    Wrapped(IoError e) : io(std::move(e)) {}  // NOLINT: converts as a library error does
};

std::expected<std::string, IoError> word(bool ok) {
    if (!ok) return std::unexpected(IoError::other("no word"));
    return std::string("word");
}

// Counts the call before it can fail, so the tests see how far the sequence got.
std::expected<void, IoError> step(int& calls, bool ok) {
    ++calls;
    if (!ok) return std::unexpected(IoError::other("step failed"));
    return {};
}

// The value on success; otherwise the first error returns at once (converted), and nothing after
// it runs.
std::expected<std::string, Wrapped> sentence(bool first, bool second, int& calls) {
    auto w = FENNU_TRY(word(first));
    FENNU_TRY(step(calls, second));
    FENNU_TRY(step(calls, true));
    return w + "s";
}

TEST(Try, GivesTheValueOrReturnsTheFirstError) {
    int calls = 0;
    EXPECT_EQ(sentence(true, true, calls).value(), "words");
    // Both steps ran, and the value from the first call came through as \"word\" plus \"s\".
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_EQ(sentence(false, true, calls).error().io, IoError::other("no word"));
    EXPECT_EQ(calls, 0);
    // The count is still 0 here, because the failed first call returned before any step; the
    // failing step then makes it 1.
    EXPECT_EQ(sentence(true, false, calls).error().io, IoError::other("step failed"));
    EXPECT_EQ(calls, 1);
}

TEST(LogSinkScope, InstallsForItsLifetimeAndRestoresTheOneBefore) {
    auto outer = std::make_shared<log::MemorySink>();
    auto inner = std::make_shared<log::MemorySink>();
    {
        // The sinks are shared pointers, so their lines can still be read after the scopes have
        // ended.
        log::SinkScope outer_scope(outer);
        log::info("fennu_test", "one");
        {
            log::SinkScope inner_scope(inner);
            log::info("fennu_test", "two");
        }
        log::info("fennu_test", "three");
    }
    // Both scopes are gone by now, so neither sink may receive this line.
    log::info("fennu_test", "dropped");
    EXPECT_TRUE(outer->contains("one") && outer->contains("three"));
    EXPECT_FALSE(outer->contains("two") || outer->contains("dropped"));
    EXPECT_EQ(inner->lines().size(), 1u);
    EXPECT_TRUE(inner->contains("two"));
}

TEST(Hex, LowerCaseDigitsPlainAndSecret) {
    // 0x00 and 0x0f show that leading zeros are kept: four bytes give eight digits.
    const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex_lower(bytes), "000fa0ff");
    EXPECT_EQ(to_hex_secret(bytes).view(), "000fa0ff");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    Sha256 h;
    // Fed as one byte and then two, to show that the split does not change the digest of \"abc\".
    h.update(std::span(reinterpret_cast<const uint8_t*>(abc.data()), 1));
    h.update(std::span(reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2));
    EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretBuffer, GrowsKeepsBytesAndComparesByContent) {
    SecretBuffer b;
    b.append("abc");
    // Many one-byte appends push the buffer to grow; 3 + 100 bytes must come out as 103.
    for (int i = 0; i < 100; ++i) b.append("x");
    EXPECT_EQ(b.size(), 103u);
    EXPECT_EQ(b.view().substr(0, 4), "abcx");
    SecretBuffer c = b.clone();
    EXPECT_TRUE(c.equals(b.span()));
    // Changing the clone must not reach the source; if they shared bytes, the two would still
    // compare equal.
    c[0] = 'z';
    EXPECT_FALSE(c.equals(b.span()));
    b.resize(2);
    EXPECT_EQ(b.view(), "ab");
    SecretBuffer moved = std::move(b);
    EXPECT_EQ(moved.view(), "ab");
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
}

TEST(Uuid, IsVersion4LowerCaseAndRandom) {
    auto a = new_uuid();
    auto b = new_uuid();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_uuid(*a)) << *a;
    // Position 14 opens the third group (8 digits, dash, 4 digits, dash) and holds the version.
    EXPECT_EQ((*a)[14], '4');
    // Position 19 opens the fourth group; its top two bits are the variant 10, which leaves the
    // digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(is_uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
}

TEST(Uuid, AnyCaseFormTakesUpperHexOnly) {
    // Upper, lower and mixed case pass, and so does a third group that starts with D: this form
    // does not insist on version 4.
    EXPECT_TRUE(is_uuid_any_case("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(is_uuid_any_case("6f9619ff-8B86-d011-B42D-00c04fc964ff"));
    // The first and third entries have the right length of 36, so counting characters would not be
    // enough to refuse them.
    for (const char* bad : {
             "6F9619FF8-B86-D011-B42D-00C04FC964FF",  // a dash one place late
             "6F9619FF8B86D011B42D00C04FC964FF",      // 32 digits, no dashes
             "6F9619FF-8B86-D011-B42D-00C04FC964FG",  // not a hex digit
             "6F9619FF-8B86-D011-B42D-00C04FC964F",   // one short
             "6F9619FF-8B86-D011-B42D-00C04FC964FF0",
         })
        EXPECT_FALSE(is_uuid_any_case(bad)) << bad;
}

TEST(Uuid, RandomFailureIsAnError) {
    // A source that fails on request, since the real one can hardly be made to; the error must
    // come back instead of an id built from unfilled bytes.
    struct Broken : RandomSource {
        std::expected<void, RandomFailure> fill(std::span<uint8_t>) override {
            return std::unexpected(RandomFailure{});
        }
    } broken;
    EXPECT_FALSE(new_uuid(broken).has_value());
}

TEST(PoisonableMutex, HolderThatThrowsPoisonsForGood) {
    PoisonableMutex<int> m(5);
    {
        auto g = m.lock();
        ASSERT_TRUE(g);
        **g = 6;
    }
    // The first star opens the lock result, the second reaches the value. A holder that left
    // normally has not poisoned the mutex.
    EXPECT_EQ(**m.lock(), 6);
    try {
        auto g = m.lock();
        // The guard is destroyed while the exception unwinds, and that is what sets the mark.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_FALSE(m.lock().has_value());
    // Asked twice, because a refused lock must not clear the mark.
    EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonableMutex, ExplicitPoison) {
    PoisonableMutex<std::string> m;
    // The guard is a temporary, so the lock is released again at the end of this statement.
    m.lock()->poison();
    EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonableMutex, RebuildingHolderClearsTheMark) {
    PoisonableMutex<std::string> m("half-changed");
    m.lock()->poison();
    {
        // Unlike lock, this hands out a guard even when the mutex is poisoned, so one star reaches
        // the value.
        auto g = m.lock_for_rebuild();
        EXPECT_TRUE(g.poisoned());
        *g = "fresh";
        // Cleared after the new value is in place: had the assignment thrown, the mark would still
        // stand.
        g.clear_poison();
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_EQ(**m.lock(), "fresh");
}

TEST(MemoryKeyStore, GetPutRemove) {
    MemoryKeyStore store;
    // Two layers: the outer one tells whether the store worked, the inner one whether the key is
    // there.
    EXPECT_FALSE(store.get("a")->has_value());
    ASSERT_TRUE(store.put("a", std::vector<uint8_t>{}));
    auto empty = store.get("a");
    ASSERT_TRUE(empty && empty->has_value());  // an empty value is present, not missing
    EXPECT_TRUE((*empty)->empty());
    ASSERT_TRUE(store.put("a", std::vector<uint8_t>{1, 2}));
    EXPECT_EQ((*store.get("a"))->size(), 2u);
    ASSERT_TRUE(store.remove("a"));
    // Removing a key that is already gone counts as success.
    ASSERT_TRUE(store.remove("a"));
    EXPECT_FALSE(store.get("a")->has_value());
}

TEST(Utf8, TrimAndCount) {
    // The ideographic space, the no-break space and the tab go from the ends; the space between
    // the letters stays.
    EXPECT_EQ(utf8::trim("\u3000 a b\u00a0\t"), "a b");
    EXPECT_EQ(utf8::trim("   "), "");
    // Counts code points, not bytes: three letters, one two-byte and one four-byte character are 9
    // bytes but 5 characters.
    EXPECT_EQ(utf8::count_chars("caf\u00e9\U0001F600"), 5u);
    EXPECT_EQ(utf8::count_chars("\xff\xfe"), 2u);  // each invalid byte is one replacement
}

}  // namespace
}  // namespace fennu::base

namespace fennu::base {
namespace {

TEST(Panic, RunsTheHookOnTheFailingThreadThenThrowsWithItsPlace) {
    std::vector<std::string> seen;
    // The hook writes to a local vector by reference without a lock; that works because each
    // thread is joined before the next one can add to it.
    PanicHook previous = set_panic_hook([&](const PanicInfo& info) {
        seen.push_back(std::string(info.message) + " @" + std::to_string(info.location.line()) +
                       " on " + current_thread_name().value_or("(none)"));
    });
    ASSERT_TRUE(previous);  // the standard report, for the new hook to call on
    std::thread worker([] {
        pthread_setname_np(pthread_self(), "worker-7");
        try {
            panic("broken invariant");
        } catch (const Panic& p) {
            EXPECT_STREQ(p.what(), "broken invariant");
            EXPECT_TRUE(std::string_view(p.location().file_name()).ends_with("basics_test.cpp"));
        }
    });
    worker.join();
    // A thread that was given no name of its own reports none.
    std::thread unnamed([&] { seen.push_back(current_thread_name().value_or("(none)")); });
    unnamed.join();
    EXPECT_THROW(panic("on main"), Panic);
    // Restored before the assertions below, since a failed ASSERT returns at once and would leave
    // a hook that refers to a dead vector.
    set_panic_hook(std::move(previous));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("broken invariant @")) << seen[0];
    EXPECT_TRUE(seen[0].ends_with(" on worker-7")) << seen[0];
    EXPECT_EQ(seen[1], "(none)");
    // The entries follow the order of the joins: the worker, the unnamed thread, then the panic on
    // the main thread.
    EXPECT_TRUE(seen[2].ends_with(" on main")) << seen[2];
}

}  // namespace
}  // namespace fennu::base
