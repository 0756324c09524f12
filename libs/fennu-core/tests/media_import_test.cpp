/*
 * Takes sound and video files from disk into a library and checks what is left in its tables and
 * asset folder. read_media settles the kind, opens, hashes and probes a file, and gives either an
 * ImportedMedia or an ImportSkip; store_recording then writes the memory, its chunks and a sealed
 * copy, or reports a duplicate. MediaFixture joins both halves with a fake prober and a fixed
 * clock. A copy can also be sealed before storing, and with MediaHashing::WithCopy the hash is
 * filled in while that copy is written, so the copy has to come before the store.
 */
#include "fennu/core/media_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <variant>

#include "asset_fixtures.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/stored_file.hpp"
#include "import_fakes.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::FixedClock;
using base::sha256_hex;
using base::system_random;
namespace log = base::log;

namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace base::testing;
using namespace std::string_literals;

// The s suffix keeps the zero bytes inside the string. As a plain literal it would end at the
// first one, after four bytes.
const std::string kMp3 = "ID3\x03\0\0\0\0\0\0 some mpeg audio frames"s;
// The first four bytes are a big-endian box size, 0x18 = 24, and the box type follows. The literal
// is split after \x18 because the f of ftyp is a hex digit and would otherwise be read as part of
// the escape.
const std::string kMp4 =
    "\0\0\0\x18"
    "ftypisom\0\0\x02\0 video boxes"s;
// PNG signature bytes, stored under an .mp3 name to show that the content has to agree with the
// extension.
const std::string kPng = "\x89PNG\r\n\x1a\n not a song"s;

// The kind comes from the extension alone, whatever its case. A name that is nothing but ".mp3"
// counts as having no extension, and webm is neither sound nor video here.
TEST(MediaKinds, ExtensionsAndLeadingBytes) {
    EXPECT_EQ(media_kind_for_path("song.MP3"), MediaKind::Audio);
    EXPECT_EQ(media_kind_for_path("a/b/film.mov"), MediaKind::Video);
    EXPECT_EQ(media_kind_for_path("clip.webm"), MediaKind::Neither);
    EXPECT_EQ(media_kind_for_path(".mp3"), MediaKind::Neither);
    EXPECT_EQ(media_kind_for_path("notes.txt"), MediaKind::Neither);
    EXPECT_EQ(media_mime_type("caf"), "audio/x-caf");
    EXPECT_EQ(media_mime_type("m4v"), "video/x-m4v");

    // One file head checked against one extension. The head is a std::string because many of them
    // contain zero bytes.
    struct Case {
        const char* extension;
        std::string head;
        bool match;
    };
    // Heads that differ in a single detail mark the edges of each check. MP3 needs eleven set
    // bits: ff fb has them, while df is 1101 1111 and breaks the run. AAC needs twelve set bits
    // and then two clear layer bits after the version bit: f1 and f9 pass, f2 is 1111 0010 and has
    // a layer bit set. For the box formats the type must be there in full, so "moo" fails where
    // "moov" passes.
    const Case cases[] = {
        {"m4a", "\0\0\0\x20moov"s, true},
        {"m4a", "\0\0\0\x20moo"s, false},
        {"mov", "\0\0\0\x08wide"s, true},
        {"mp4", "\0\0\0\x08junk"s, false},
        {"mp3", "ID3", true},
        {"mp3", "\xff\xfb", true},
        {"mp3", "\xff\xdf", false},
        {"mp3", kPng, false},
        {"wav", "RIFF\0\0\0\0WAVE"s, true},
        {"wav", "RIFF\0\0\0\0AVI "s, false},
        {"aac", "\xff\xf1", true},
        {"aac", "\xff\xf9", true},
        {"aac", "\xff\xf2", false},
        {"aif", "FORM\0\0\0\0AIFC"s, true},
        {"aiff", "FORM\0\0\0\0AIFF"s, true},
        {"aiff", "FORM\0\0\0\0WAVE"s, false},
        {"caf", "caff", true},
        {"flac", "fLaC", true},
        {"flac", "fLa", false},
        {"webm", "\x1a\x45\xdf\xa3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(media_leading_bytes_match(c.extension, bytes_of(c.head)), c.match)
            << c.extension << " " << c.head;
    }
}

// A fresh library, a folder for source files and a fake prober for each test. The helpers that
// return values throw on an unexpected result, because the ASSERT macros of GoogleTest work only
// in functions returning void. The library is opened from t, so t has to be declared before it and
// outlive it.
struct MediaFixture {
    TestLibrary t;
    Library lib = t.open();
    TempDir dir;
    FakeProber prober;
    // Milliseconds that turn up as captured_at, which lets a test tell the time of import from the
    // file's own modification time.
    FixedClock clock{1'750'000'000'000};

    fs::path file(const std::string& name, std::string_view content) {
        const fs::path path = dir / name;
        write_file(path, bytes_of(content));
        return path;
    }

    // A skip is an ordinary result here and is handed back; only an error throws.
    MediaRead read(const fs::path& path) {
        auto r = read_media(path, prober);
        if (!r) throw std::runtime_error(r.error().debug());
        return std::move(*r);
    }

    // For tests that need an import to succeed: a skip throws too, with the file name in the
    // message.
    ImportedMedia imported(const std::string& name, std::string_view content) {
        auto r = read(file(name, content));
        if (!std::holds_alternative<ImportedMedia>(r)) throw std::runtime_error(name + " skipped");
        return std::move(std::get<ImportedMedia>(r));
    }

    // Hands back the raw result so that tests can look at errors and skips. Without a sealed copy,
    // store_recording makes the copy itself when one is wanted.
    Result<RecordingStore> store(ImportedMedia media,
                                 std::optional<SealedAsset> sealed = std::nullopt) {
        return store_recording(lib, std::move(media), std::move(sealed), system_random(), clock);
    }

    // Expects a stored or duplicate memory. If the result is a skip, std::get throws, and the test
    // fails there.
    StoreOutcome stored(ImportedMedia media) {
        auto r = store(std::move(media));
        if (!r) throw std::runtime_error(r.error().debug());
        return std::get<StoreOutcome>(*r);
    }

    // A failed query and an empty value both read as "<null>". Tests compare with that text to
    // show that a column was left unset.
    std::string text_of(const std::string& sql) {
        auto r = lib.conn().query_text(sql);
        return r && *r ? **r : "<null>";
    }
};

// Empty for a real import, so comparing it with an expected skip fails as a normal check instead
// of throwing from std::get.
std::optional<ImportSkip> skip_of(const MediaRead& r) {
    if (auto* s = std::get_if<ImportSkip>(&r)) return *s;
    return std::nullopt;
}

// Each refusal has its own reason, and all of them are reached before the prober is called.
TEST(ReadMedia, SkipsWhatCannotBeImported) {
    MediaFixture f;
    EXPECT_EQ(skip_of(f.read(f.file("song.mp3", kPng))), ImportSkip::WrongContent);
    // An empty file has no leading bytes to match either, yet the reason given is Empty and not
    // WrongContent.
    EXPECT_EQ(skip_of(f.read(f.file("memo.m4a", ""))), ImportSkip::Empty);
    // These are the proper leading bytes of the format, so the extension is what gets it refused.
    EXPECT_EQ(skip_of(f.read(f.file("clip.webm", "\x1a\x45\xdf\xa3"))), ImportSkip::Unsupported);
    fs::create_directory(f.dir / "folder.mp3");
    EXPECT_EQ(skip_of(f.read(f.dir / "folder.mp3")), ImportSkip::NotAFile);
    EXPECT_EQ(f.prober.calls, 0);

    // A web video is no media here: document import skips it too.
    FakeExtractor extractor;
    auto doc = read_document(f.dir / "clip.webm", extractor);
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::get<ImportSkip>(*doc), ImportSkip::Unsupported);

    // A file that is not there is an error, not a skip: nothing was learned about its content.
    auto missing = read_media(f.dir / "gone.mp3", f.prober);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LibraryError::Kind::Io);
}

TEST(ReadMedia, ReadsOnlyTheRegularFileItOpened) {
    MediaFixture f;
    // A link is not followed, and a FIFO is refused without waiting for a writer.
    const fs::path song = f.file("song.mp3", kMp3);
    fs::create_symlink(song, f.dir / "link.mp3");
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open in
    // read_media would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((f.dir / "pipe.mp3").c_str(), 0600), 0);
    EXPECT_EQ(skip_of(f.read(f.dir / "link.mp3")), ImportSkip::NotAFile);
    EXPECT_EQ(skip_of(f.read(f.dir / "pipe.mp3")), ImportSkip::NotAFile);
    EXPECT_EQ(f.prober.calls, 0);

    // Another file moved into its place after reading, or a FIFO, is not what gets copied.
    for (const bool fifo : {false, true}) {
        // The media is read first and the path is given to another file afterwards. As kMp3 can
        // then no longer be reached through the path, getting it back from the library shows that
        // the copy was taken from the file opened earlier.
        auto media = f.imported("song.mp3", kMp3);
        const fs::path other = f.dir / "other.mp3";
        if (fifo) {
            ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
        } else {
            write_file(other, bytes_of(kMp3 + "!"));
        }
        fs::rename(other, song);
        const auto created = f.stored(std::move(media));
        auto original = open_memory_original(f.lib, created.memory_id);
        ASSERT_TRUE(original && *original);
        auto all = std::move(**original).read_all();
        ASSERT_TRUE(all);
        EXPECT_EQ(std::string(all->view()), kMp3);
        // The second round imports the same bytes. With the first memory still there it would be a
        // duplicate, and no new copy would be made.
        exec(f.lib, "DELETE FROM memories");
        // Clears away whatever was moved into place, so that the next round writes a new regular
        // file under this name.
        fs::remove(song);
    }
}

TEST(ReadMedia, ReadsTheDescriptorItIsGivenUnderTheGivenName) {
    MediaFixture f;
    const fs::path song = f.file("song.mp3", kMp3);
    // No file called named.mp3 exists in the folder. The type and title come from that name, the
    // bytes from the descriptor.
    auto r = read_media(base::UniqueFd(::open(song.c_str(), O_RDONLY | O_CLOEXEC)),
                        f.dir / "named.mp3", f.prober);
    ASSERT_TRUE(r);
    const auto& media = std::get<ImportedMedia>(*r);
    EXPECT_EQ(media.content_hash, base::sha256_hex(bytes_of(kMp3)));
    EXPECT_EQ(media.title, "named.mp3");
    // A directory can be opened read-only, and x.mp3 does not exist, so the refusal has to come
    // from examining the descriptor.
    auto folder = read_media(base::UniqueFd(::open(f.dir.path().c_str(), O_RDONLY | O_CLOEXEC)),
                             f.dir / "x.mp3", f.prober);
    ASSERT_TRUE(folder);
    EXPECT_EQ(skip_of(*folder), ImportSkip::NotAFile);
}

// The extension is in capitals, but the type is found and the title keeps the name as written.
TEST(ReadMedia, HashesAndProbesTheWholeFile) {
    MediaFixture f;
    // By position: the duration, three values left empty, whether there are pictures, whether
    // there is sound, and the list of sounds heard.
    f.prober.result = MediaInfo{1234, {}, {}, {}, false, true, {}};
    auto song = f.imported("song.MP3", kMp3);
    EXPECT_EQ(song.mime_type, "audio/mpeg");
    EXPECT_FALSE(song.is_video);
    EXPECT_EQ(song.content_hash, sha256_hex(bytes_of(kMp3)));
    EXPECT_EQ(song.size, kMp3.size());
    EXPECT_EQ(song.title, "song.MP3");
    EXPECT_EQ(song.info.duration_ms, 1234u);
    // The prober was given as many bytes as the file has, not just its head.
    EXPECT_EQ(f.prober.bytes_seen, kMp3.size());
    EXPECT_FALSE(song.in_place || song.voice_note || song.source_bookmark);
}

// The extension makes it a video at first, and only a probe reporting sound without pictures
// overrules that. A probe that reports neither, or no helper at all, changes nothing. The MIME
// type stays that of the extension in every case.
TEST(ReadMedia, AVideoIsAVideoUnlessItsProbeFindsOnlySound) {
    struct Case {
        std::expected<MediaInfo, DocumentError> probe;
        bool is_video;
    };
    const Case cases[] = {
        {MediaInfo{{}, {}, {}, {}, false, true, {}}, false},    // audio only
        {MediaInfo{{}, {}, {}, {}, true, true, {}}, true},      // both
        {MediaInfo{}, true},                                    // nothing reported
        {std::unexpected(DocumentError::unsupported()), true},  // no helper
    };
    // The same file is read again for each probe result, so the answer of the prober is the one
    // thing that differs.
    MediaFixture f;
    const fs::path path = f.file("interview.mp4", kMp4);
    for (const Case& c : cases) {
        f.prober.result = c.probe;
        auto media = std::get<ImportedMedia>(f.read(path));
        EXPECT_EQ(media.is_video, c.is_video);
        EXPECT_EQ(media.mime_type, "video/mp4");
    }
}

// What the probe error says about the file decides the reason for the skip. Too large and damaged
// are verdicts on the file itself; a timeout or a failed helper is not.
TEST(ReadMedia, ProbeFailures) {
    MediaFixture f;
    const fs::path path = f.file("talk.m4a", kMp4);
    auto sink = std::make_shared<log::MemorySink>();
    // Held in an optional so that capturing can be ended halfway through the test with reset().
    std::optional<log::SinkScope> captured(std::in_place, sink);
    f.prober.result = std::unexpected(DocumentError::too_large());
    EXPECT_EQ(skip_of(f.read(path)), ImportSkip::TooLarge);
    f.prober.result = std::unexpected(DocumentError::damaged());
    EXPECT_EQ(skip_of(f.read(path)), ImportSkip::ExtractionFailed);
    captured.reset();
    // A helper that ran out of time or failed said nothing about the file: worth another try.
    for (const auto& error : {DocumentError::timed_out(), DocumentError::failed("boom")}) {
        f.prober.result = std::unexpected(error);
        EXPECT_EQ(skip_of(f.read(path)), ImportSkip::ExtractionInterrupted) << error.message();
    }

    // Two failures were captured but one line was written: a damaged file is logged, one that is
    // too large is not. The line has a single field, the reason, so the file's name is not among
    // its fields.
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "fennu_core::media");
    EXPECT_EQ(lines[0].message, "could not read a media file");
    ASSERT_EQ(lines[0].fields.size(), 1u);
    EXPECT_EQ(lines[0].fields[0].value, "the document is damaged or not what its name says");
}

// Covers every row a stored recording leaves behind, with tags and sounds chosen to show how they
// are tidied.
TEST(StoreRecording, MakesTheMemoryWithItsCopyTagsAndSounds) {
    MediaFixture f;
    MediaInfo info;
    info.duration_ms = 61'000;
    info.title = "  Song ";
    info.artist = " ";
    info.album = "Album";
    info.has_audio = true;
    // Each label is kept once, with the times of its first occurrence, and case is ignored beyond
    // ASCII too: the last two labels are the same accented word in capitals and small letters. Six
    // sounds become three chunks.
    info.sounds = {{0, 500, "Dog"},
                   {600, 900, "dog"},
                   {1000, 2000, "Music"},
                   {3000, 3500, "Dog"},
                   {4000, 4100, "\xc3\x89T\xc3\x89"},
                   {5000, 5100, "\xc3\xa9t\xc3\xa9"}};
    f.prober.result = info;
    auto media = f.imported("song.mp3", kMp3);
    // The modification time becomes created_at, while captured_at is taken from the clock.
    media.modified = 1'600'000'000'000;
    const auto outcome = f.stored(std::move(media));
    ASSERT_EQ(outcome.kind, StoreOutcome::Kind::Created);
    const std::string& id = outcome.memory_id;

    const std::string where = " FROM memories WHERE id = '" + id + "'";
    EXPECT_EQ(f.text_of("SELECT source_type" + where), "audio");
    EXPECT_EQ(f.text_of("SELECT mime_type" + where), "audio/mpeg");
    EXPECT_EQ(count_rows(f.lib, "SELECT duration_ms" + where), 61'000);
    EXPECT_EQ(count_rows(f.lib, "SELECT created_at" + where), 1'600'000'000'000);
    EXPECT_EQ(count_rows(f.lib, "SELECT captured_at" + where), 1'750'000'000'000);
    EXPECT_EQ(count_rows(f.lib, "SELECT stored_copy" + where), 1);

    // Sounds are numbered after the repeats are dropped, so their ordinals run 0, 1, 2 without
    // gaps.
    const std::vector<ChunkRow> expected = {
        {"title", 0, "song.mp3", {}, {}},
        {"meta", 0, "Song \xc2\xb7 Album", {}, {}},
        {"sound", 0, "Dog", 0, 500},
        {"sound", 1, "Music", 1000, 2000},
        {"sound", 2, "\xc3\x89T\xc3\x89", 4000, 4100},
    };
    EXPECT_EQ(chunk_rows(f.lib, id), expected);

    // The copy is a chunked file that reads back as the original.
    auto original = open_memory_original(f.lib, id);
    ASSERT_TRUE(original && *original);
    EXPECT_EQ((**original).content().index(), 2u);
    auto all = std::move(**original).read_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all->view()), kMp3);
    // The recorded size is that of the original content, whatever the sealed file takes up on
    // disk.
    EXPECT_EQ(count_rows(f.lib, "SELECT byte_size FROM assets WHERE memory_id = '" + id + "'"),
              static_cast<int64_t>(kMp3.size()));
}

// A missing helper does not stop an import. The duration stays unset and the title is the only
// chunk.
TEST(StoreRecording, WithoutTheHelperARecordingKeepsNoDetails) {
    MediaFixture f;
    f.prober.result = std::unexpected(DocumentError::unsupported());
    auto media = f.imported("memo.m4a", kMp4);
    // Set by the caller after reading; it decides the source type, where the extension alone would
    // give plain audio.
    media.voice_note = true;
    const auto outcome = f.stored(std::move(media));
    const std::string where = " FROM memories WHERE id = '" + outcome.memory_id + "'";
    EXPECT_EQ(f.text_of("SELECT source_type" + where), "voice_note");
    EXPECT_EQ(f.text_of("SELECT duration_ms" + where), "<null>");
    const auto chunks = chunk_rows(f.lib, outcome.memory_id);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].kind, "title");
}

// The source type follows what the probe found, while the MIME type goes on naming the container.
TEST(StoreRecording, AnAudioOnlyVideoBecomesAnAudioMemory) {
    MediaFixture f;
    f.prober.result = MediaInfo{{}, {}, {}, {}, false, true, {}};
    const auto audio = f.stored(f.imported("interview.mp4", kMp4));
    EXPECT_EQ(f.text_of("SELECT source_type || ' ' || mime_type FROM memories WHERE id = '" +
                        audio.memory_id + "'"),
              "audio video/mp4");

    f.prober.result = MediaInfo{{}, {}, {}, {}, true, true, {}};
    // One more byte gives this file its own hash. With the same content it would be a duplicate of
    // the audio memory above.
    const auto video = f.stored(f.imported("film.mov", kMp4 + "x"));
    EXPECT_EQ(f.text_of("SELECT source_type FROM memories WHERE id = '" + video.memory_id + "'"),
              "video");
}

// A silent video gets a transcribe job that has already failed with no_audio, which keeps it from
// being picked as the next recording to transcribe.
TEST(StoreRecording, AVideoWithoutSoundIsNeverSentToSpeechWork) {
    struct Case {
        const char* name;
        bool has_video;
        bool has_audio;
        const char* transcribe_jobs;  // state:last_error of its transcribe jobs
    };
    // Only a probe that saw pictures and no sound says the video is silent; a probe that said
    // nothing (no helper) leaves the video to speech work.
    const Case cases[] = {
        {"silent.mp4", true, false, "failed:no_audio"},
        {"talking.mp4", true, true, "<null>"},
        {"unprobed.mp4", false, false, "<null>"},
    };
    MediaFixture f;
    int n = 0;
    for (const Case& c : cases) {
        f.prober.result = MediaInfo{{}, {}, {}, {}, c.has_video, c.has_audio, {}};
        // Adds one, two and then three bytes, so the cases have different hashes and each makes a
        // memory of its own.
        const auto video = f.stored(f.imported(c.name, kMp4 + std::string(++n, 'x')));
        EXPECT_EQ(
            f.text_of("SELECT source_type FROM memories WHERE id = '" + video.memory_id + "'"),
            "video")
            << c.name;
        // group_concat over no rows is NULL, so "<null>" means that storing created no transcribe
        // job for the video.
        EXPECT_EQ(f.text_of("SELECT group_concat(state || ':' || last_error) FROM jobs WHERE "
                            "kind = 'transcribe' AND memory_id = '" +
                            video.memory_id + "'"),
                  c.transcribe_jobs)
            << c.name;
    }
    // Either of the other two videos may come first; the check is that the silent one does not.
    auto next = next_recording_to_transcribe(f.lib, f.clock);
    ASSERT_TRUE(next && *next);
    EXPECT_NE(f.text_of("SELECT title FROM memories WHERE id = '" + (*next)->memory_id + "'"),
              "silent.mp4");
}

TEST(StoreRecording, TheSameRecordingTwiceIsADuplicateAndItsSpareCopyIsDeleted) {
    MediaFixture f;
    auto first = f.imported("song.mp3", kMp3);
    const auto created = f.stored(first);
    ASSERT_EQ(count_files(f.lib.assets().folder), 1u);

    // The same hash but a different bookmark, so the duplicate still brings something new with it.
    auto second = first;
    second.source_bookmark = bytes_of("new mark");
    // Sealed ahead of the store, as an import would do it. The folder holds two files until the
    // store finds the duplicate and deletes this one.
    auto sealed = write_rca2_asset(f.lib.assets(), rca2_source(second));
    ASSERT_TRUE(sealed);
    ASSERT_EQ(count_files(f.lib.assets().folder), 2u);
    auto r = f.store(std::move(second), std::move(*sealed));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<StoreOutcome>(*r), StoreOutcome::duplicate(created.memory_id));
    EXPECT_EQ(count_files(f.lib.assets().folder), 1u);
    // The existing memory takes over the newer bookmark even though the outcome is a duplicate.
    EXPECT_EQ(f.text_of("SELECT CAST(source_bookmark AS TEXT) FROM memories"), "new mark");
}

TEST(StoreRecording, ACopySealedBeforeTheLockIsRecorded) {
    MediaFixture f;
    auto media = f.imported("song.mp3", kMp3);
    auto sealed = write_rca2_asset(f.lib.assets(), rca2_source(media));
    ASSERT_TRUE(sealed);
    // Noted now because the sealed copy is moved into the store below.
    const std::string asset_id = sealed->asset_id;
    auto r = f.store(std::move(media), std::move(*sealed));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<StoreOutcome>(*r).kind, StoreOutcome::Kind::Created);
    // The asset row carries the id of the copy handed in, and a single file in the folder shows
    // that no second copy was made.
    EXPECT_EQ(f.text_of("SELECT id FROM assets"), asset_id);
    EXPECT_EQ(count_files(f.lib.assets().folder), 1u);
}

// An in-place recording is held by its bookmark alone. Importing it later with a copy wanted adds
// the copy to the same memory.
TEST(StoreRecording, InPlaceRecordingsAndTheirLaterCopy) {
    MediaFixture f;
    auto media = f.imported("song.mp3", kMp3);
    media.source_bookmark = bytes_of("mark");
    media.in_place = true;
    const auto created = f.stored(media);
    const std::string where = " FROM memories WHERE id = '" + created.memory_id + "'";
    EXPECT_EQ(count_rows(f.lib, "SELECT stored_copy" + where), 0);
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);

    f.stored(media);  // in place again: still no copy
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);

    media.in_place = false;
    // The outcome is still Duplicate, although stored_copy goes from 0 to 1 and a file appears.
    EXPECT_EQ(f.stored(media).kind, StoreOutcome::Kind::Duplicate);
    EXPECT_EQ(count_rows(f.lib, "SELECT stored_copy" + where), 1);
    EXPECT_EQ(count_files(f.lib.assets().folder), 1u);
}

// Each block makes one store fail, and the checks at the end cover both: no open transaction, no
// rows and no leftover file.
TEST(StoreRecording, FailuresLeaveNoMemoryAndNoFile) {
    MediaFixture f;
    {
        auto media = f.imported("song.mp3", kMp3);
        // Makes the insertion of a sound chunk fail, so the store breaks off in the middle of its
        // database work.
        fail_chunks_of_kind(f.lib, "sound");
        media.info.sounds = {{0, 1, "Dog"}};
        auto r = f.store(std::move(media));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LibraryError::Kind::Database);
        // Removes the trigger so that it has no part in the second failure.
        exec(f.lib, "DROP TRIGGER fail_chunk");
    }
    {
        // The file changed between hashing and copying.
        auto media = f.imported("changed.mp3", kMp3 + "a");
        // The new content has the same length, so a check of the size alone would not notice the
        // change; the hash has to.
        write_file(media.path, bytes_of(kMp3 + "b"));
        auto r = f.store(std::move(media));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LibraryError::Kind::AssetCorrupt);
    }
    EXPECT_FALSE(f.lib.conn().in_transaction());
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM memories"), 0);
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM assets"), 0);
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM chunks"), 0);
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);
}

// Sparse files past the limits. Reading gigabytes of holes takes seconds here, so the copy and
// probe limits are lowered; the largest-file limit is met at its real size.
TEST(StoreRecording, AFileOverTheCopyLimitKeepsOnlyItsBookmark) {
    MediaFixture f;
    const fs::path huge = f.file("huge.mov", kMp4);
    // One byte over the largest size accepted. The head is still a valid video, so the size is
    // what gets it refused.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kLargestMediaFile + 1)), 0);
    EXPECT_EQ(skip_of(f.read(huge)), ImportSkip::TooLarge);

    // The largest file size stays at its default, while the copy and probe limits drop to 1 MiB.
    // The 3 MiB file below is therefore accepted but neither probed nor copied.
    const MediaLimits limits{kLargestMediaFile, 1u << 20, 1u << 20};
    const fs::path path = f.file("film.mov", kMp4);
    // Extends the file with a hole, which reads as zero bytes.
    ASSERT_EQ(::truncate(path.c_str(), 3 << 20), 0);
    auto read = read_media(path, f.prober, limits);
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<ImportedMedia>(*read));
    const auto media = std::get<ImportedMedia>(*read);
    // Over the probe limit the helper is not called, so the extension alone makes this a video and
    // the duration stays unset.
    EXPECT_EQ(f.prober.calls, 0);
    EXPECT_TRUE(media.is_video);
    EXPECT_EQ(media.size, 3u << 20);
    // The expected content built in memory: the video head followed by zeros up to 3 MiB. The hash
    // covers the whole file even when it is too large to copy.
    std::vector<uint8_t> whole(3 << 20);
    std::copy(kMp4.begin(), kMp4.end(), whole.begin());
    EXPECT_EQ(media.content_hash, sha256_hex(whole));

    // The fixture's store uses the default limits; here the lowered ones have to reach
    // store_recording as well, since it decides about the copy.
    auto store = [&](const ImportedMedia& m) {
        return store_recording(f.lib, m, std::nullopt, system_random(), f.clock, limits);
    };
    // Without a bookmark it could never be opened again.
    auto skipped = store(media);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(std::get<ImportSkip>(*skipped), ImportSkip::TooLarge);
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM memories"), 0);

    auto marked = media;
    marked.source_bookmark = bytes_of("film mark");
    marked.in_place = true;
    auto created = store(marked);
    ASSERT_TRUE(created);
    const std::string where =
        " FROM memories WHERE id = '" + std::get<StoreOutcome>(*created).memory_id + "'";
    EXPECT_EQ(count_rows(f.lib, "SELECT stored_copy" + where), 0);
    EXPECT_EQ(f.text_of("SELECT source_type" + where), "video");
    EXPECT_EQ(f.text_of("SELECT duration_ms" + where), "<null>");
    EXPECT_EQ(f.text_of("SELECT CAST(source_bookmark AS TEXT)" + where), "film mark");
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);

    // Over the limit, even an import that wants a copy stays a bookmark.
    marked.in_place = false;
    auto again = store(marked);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<StoreOutcome>(*again).kind, StoreOutcome::Kind::Duplicate);
    EXPECT_EQ(count_rows(f.lib, "SELECT stored_copy" + where), 0);
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);
}

// Counts the bytes read from files through it.
class ReadCountingEnv final : public base::EnvWrapper {
  public:
    ReadCountingEnv() : EnvWrapper(base::Env::real()) {}
    std::expected<std::size_t, base::IoError> read_at(int fd, std::span<uint8_t> out,
                                                      uint64_t offset) override {
        auto n = target().read_at(fd, out, offset);
        // Adds what was really read, not the size of the buffer, so a short read at the end of a
        // file does not raise the count.
        if (n) bytes += *n;
        return n;
    }
    // Atomic, so the sum stays right even if reads come from more than one thread.
    std::atomic<uint64_t> bytes = 0;
};

TEST(MediaHashing, ACopiedFileIsReadOnceAndTheSameFileTwiceIsStillOneMemory) {
    MediaFixture f;
    // 33 + 3 MiB + 5 bytes, 3145766 in all. That is not a whole number of MiB, so the end of the
    // file is a partial piece.
    auto content = kMp3 + std::string(3 * (1u << 20) + 5, 'x');
    const fs::path path = f.file("long.mp3", content);
    const uint64_t size = content.size();
    MediaLimits unprobed;
    unprobed.largest_probe = 0;  // the probe's own reading stays out of the count

    // With 3145766 bytes, hashing at once reads 16 + 2 * 3145766 = 6291548 bytes, one pass for the
    // hash and one for the copy. Hashing with the copy reads 3145782.
    struct Case {
        MediaHashing hashing;
        uint64_t bytes_read;  // the 16 leading bytes, then whole passes over the file
    };
    std::optional<std::string> created;
    for (const Case& c :
         {Case{MediaHashing::Now, 16 + 2 * size}, Case{MediaHashing::WithCopy, 16 + size},
          Case{MediaHashing::WithCopy, 16 + size}}) {
        // New for each case, so every count starts from zero. It has to outlive the store below,
        // which keeps a pointer to it.
        ReadCountingEnv env;
        auto read = read_media(path, f.prober, unprobed, env, c.hashing);
        ASSERT_TRUE(read && std::holds_alternative<ImportedMedia>(*read));
        auto media = std::get<ImportedMedia>(std::move(*read));
        // With WithCopy the hash is still empty after reading; write_media_copy fills it in.
        EXPECT_EQ(media.content_hash.empty(), c.hashing == MediaHashing::WithCopy);
        // A clone, so that the counting environment is set for this copy and not for the library's
        // own store.
        AssetStore store = f.lib.assets().clone();
        store.env = &env;
        auto sealed = write_media_copy(store, media);
        ASSERT_TRUE(sealed) << sealed.error().debug();
        EXPECT_EQ(media.content_hash, sha256_hex(bytes_of(content)));
        EXPECT_EQ(env.bytes, c.bytes_read);

        auto r = f.store(std::move(media), std::move(*sealed));
        ASSERT_TRUE(r) << r.error().debug();
        const auto& outcome = std::get<StoreOutcome>(*r);
        // The first case hashed the file at once and the other two while copying. They count as
        // duplicates because both ways give the same hash.
        if (!created) {
            EXPECT_EQ(outcome.kind, StoreOutcome::Kind::Created);
            created = outcome.memory_id;
        } else {
            EXPECT_EQ(outcome, StoreOutcome::duplicate(*created));
        }
        // The spare copy of a duplicate is gone again.
        EXPECT_EQ(count_files(f.lib.assets().folder), 1u);
    }
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM memories"), 1);

    // Over the copy limit nothing is copied, so the hash is taken at once.
    MediaLimits small = unprobed;
    // One byte less than the file, so it is just over the limit.
    small.largest_copy = size - 1;
    auto over = read_media(path, f.prober, small, base::Env::real(), MediaHashing::WithCopy);
    ASSERT_TRUE(over && std::holds_alternative<ImportedMedia>(*over));
    EXPECT_EQ(std::get<ImportedMedia>(*over).content_hash, sha256_hex(bytes_of(content)));
}

// With WithCopy the media carries no hash until its copy is complete, and nothing may be stored in
// that state.
TEST(MediaHashing, AFileThatChangedBeforeItsCopyOrWasNeverHashedLeavesNothing) {
    MediaFixture f;
    const fs::path path = f.file("song.mp3", kMp3);
    auto read = read_media(path, f.prober, {}, base::Env::real(), MediaHashing::WithCopy);
    ASSERT_TRUE(read && std::holds_alternative<ImportedMedia>(*read));
    auto media = std::get<ImportedMedia>(std::move(*read));

    // Without a hash the content can be neither checked nor compared, so the store refuses. The
    // media is passed as a copy and can be used again below.
    auto unhashed = f.store(media);
    ASSERT_FALSE(unhashed);
    EXPECT_EQ(unhashed.error().kind(), LibraryError::Kind::AssetCorrupt);

    // The file grows after it was read. With no earlier hash to compare against, the copy still
    // has to notice the change.
    write_file(path, bytes_of(kMp3 + "grown"));
    auto copy = write_media_copy(f.lib.assets(), media);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().kind(), LibraryError::Kind::AssetCorrupt);
    // A failed copy leaves the hash empty, so this media still counts as never hashed.
    EXPECT_TRUE(media.content_hash.empty());
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM memories"), 0);
}

}  // namespace
}  // namespace fennu::core
