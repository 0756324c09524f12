/*
 * Turns recordings into search text or stored voice notes, and answers the page with JSON that
 * mostly carries a state word. A dictation is started, taken, transcribed and answered as text,
 * and its folder is removed whatever happens. A voice note starts only while a library is open and
 * carries that library's mark; finishing it runs store_note, whose outcome decides whether the
 * folder is removed or handed to voice.kept. store_kept_notes later sends the notes that are due
 * through the same store_note. The recorder, the kept notes and the calls to the outside are
 * shared through Voice, and register_voice_commands binds the page's commands to these functions.
 */
#include "voice/commands.hpp"

#include <cmath>

#include "app/confirm.hpp"
#include "fennu/base/disk_room.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/core/media_import.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/transcripts.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/speech.hpp"
#include "fennu/extract/speech_model.hpp"
#include "import/import_file.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::voice {

namespace {

namespace fs = std::filesystem;
namespace utf8 = base::utf8;
using nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "fennu_desktop_lib::commands";

// A note refused for a full disk, as the page tells it.
constexpr std::string_view kDiskFullWord = "disk_full";

ordered_json state_word(std::string_view word) {
    return ordered_json{{"state", word}};
}

// The first `limit` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    // Counts characters, not bytes, so the cut never splits a multi-byte sequence: a limit of 2 on
    // "éab" stops at byte 3 and gives "éa". Text shorter than the limit comes back whole.
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) utf8::next(text, pos);
    return std::string(text.substr(0, pos));
}

// Besides the three ASCII marks this takes the ideographic full stop and the Arabic question mark.
// Commas, colons and the one-character ellipsis are not in the set and stay at the end of a
// dictation.
bool is_sentence_end(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\u061F';
}

// The last character and where it starts, for valid UTF-8 text that is not empty.
std::pair<char32_t, std::size_t> last_char(std::string_view text) {
    // Starts at the last byte and steps back over continuation bytes (10xxxxxx). For "a。" the
    // bytes are 61 E3 80 82, so start goes from 3 to 1. On empty text the subtraction would wrap
    // around, which is why callers check first.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    return {utf8::next(text, pos), start};
}

// Covers the C0 range, DEL and the C1 range. Tab and newline are among them, so a title "a\nb"
// becomes "ab", with no space put in.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Removes the folder on every path once the recording was taken, unless it is kept.
struct FolderGuard {
    fs::path path;
    // Set this before leaving the scope to hand the folder on; otherwise every return, early ones
    // included, removes it.
    bool keep = false;
    ~FolderGuard() {
        if (!keep) remove_folder(path);
    }
};

// Empty is a verdict on the note itself (too short, no sound); NoLibrary, Closed (the library
// closed under its read or its copy), OtherLibrary (another library than the note's is open),
// NoRoom and Failed (a helper that timed out or failed, a read or database error) are not.
enum class NoteStored { Saved, Empty, NoRoom, NoLibrary, Closed, OtherLibrary, Failed };
// The id is filled only for Saved; every other outcome leaves it empty.
struct StoredNote {
    NoteStored outcome = NoteStored::Failed;
    std::string id;
};

using import::open_library;

}  // namespace

// Joins the segments with single spaces, trims the ends and then takes sentence marks off the end
// one at a time: "red bike" and "in May?!" give "red bike in May". Speech that was only marks
// gives an empty string, which finish_dictation answers as "empty".
std::string dictated_text(const std::vector<core::SpeechSegment>& segments) {
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += segments[i].text;
    }
    // A view into joined; the text is copied out by first_chars before joined goes away.
    std::string_view text = utf8::trim(joined);
    // There is no trimming between rounds, so a space ends the stripping: "what ? !" loses only
    // the last mark and becomes "what ?".
    while (!text.empty()) {
        const auto [c, start] = last_char(text);
        if (!is_sentence_end(c)) break;
        text = text.substr(0, start);
    }
    // The second trim removes a space that stood before a stripped mark, as in "bike ?". The
    // length limit comes last, so stripped marks do not count towards it.
    return first_chars(utf8::trim(text), kDictatedTextChars);
}

// The order matters: the bytes are made valid UTF-8 before they are walked, control characters go
// before the trim so they cannot shield spaces at the ends, and the cut comes last. A title with
// nothing left gives nullopt rather than an empty string.
std::optional<std::string> clean_note_title(std::string_view title) {
    const std::string valid = utf8::decode_lossy(title);
    std::string kept;
    for (std::size_t pos = 0; pos < valid.size();) {
        const char32_t c = utf8::next(valid, pos);
        if (!is_control(c)) utf8::append(kept, c);
    }
    std::string cut = first_chars(utf8::trim(kept), kNoteTitleChars);
    if (cut.empty()) return std::nullopt;
    return cut;
}

// Both needs of the later transcription are checked before anything records. When the models and
// the program are both absent, the page hears NeedsModel, as that check comes first.
ordered_json start_dictation(Voice& voice) {
    if (!models::models_ready(voice.seams.model_setup(), models::ModelFeature::speech))
        return state_word(start_outcome_word(StartOutcome::NeedsModel));
    if (!voice.seams.whisper_cli())
        return state_word(start_outcome_word(StartOutcome::Unavailable));
    return state_word(
        start_outcome_word(voice.dictation->start_recording(RecordingMode::Dictation)));
}

ordered_json finish_dictation(Voice& voice) {
    auto taken =
        voice.dictation->take_recording(false, 0, static_cast<uint8_t>(RecordingMode::Dictation));
    if (!taken) return state_word("failed");
    // keep is never set in this function, so the recording is gone after a failure as well as
    // after a success; a failed dictation has to be spoken again.
    FolderGuard guard{taken->folder};
    if (!taken->whole) {
        log::error(kLogTarget, "voice search could not be recorded");
        return state_word("failed");
    }
    // The program and the model are looked up again, since either may have gone since
    // start_dictation checked.
    const auto cli = voice.seams.whisper_cli();
    if (!cli) return state_word("failed");
    const auto model = extract::verified_speech_model(voice.seams.model_setup());
    if (!model) return state_word("failed");
    extract::SpeechRunner runner(*cli, *model);
    auto segments = runner.transcribe(taken->folder / kAudioFileName, taken->folder);
    if (!segments) {
        log::error(kLogTarget, "voice search could not be transcribed",
                   {{"error", segments.error().message()}});
        return state_word("failed");
    }
    std::string text = dictated_text(*segments);
    if (text.empty()) return state_word("empty");
    return ordered_json{{"state", "text"}, {"text", std::move(text)}};
}

// The mark is the library's creation time as decimal text, and two marks are compared only for
// equality. The two errors stay apart because callers treat them differently: no open library
// means waiting for one, while an unreadable mark is a failure.
std::expected<std::string, NoMark> library_mark(app::AppState& state) {
    auto library = open_library(state);
    if (!library) return std::unexpected(NoMark::NoLibrary);
    auto made = core::library_created_at(***library);
    if (!made) {
        log::error(kLogTarget, "could not tell which library is open",
                   {{"error", made.error().message()}});
        return std::unexpected(NoMark::Unreadable);
    }
    return std::to_string(*made);
}

namespace {

// A voice note's start: refused before anything records when no library could keep it.
StartOutcome start_note(Voice& voice, app::AppState& state) {
    const auto mark = library_mark(state);
    if (!mark)
        return mark.error() == NoMark::NoLibrary ? StartOutcome::NoLibrary : StartOutcome::Failed;
    // The mark travels with the recording and comes back as taken->library, where store_note
    // compares it with the library open by then.
    return voice.dictation->start_recording(RecordingMode::VoiceNote, *mark);
}

}  // namespace

// The checks run in a fixed order, and the first that fails names the answer: the privacy pause,
// then disk room, then the library. A paused or full machine never gets as far as asking for the
// library.
ordered_json start_voice_note(Voice& voice, app::AppState& state) {
    if (voice.seams.privacy_paused()) return state_word(start_outcome_word(StartOutcome::Paused));
    if (!voice.seams.room_for_notes()) return state_word(kDiskFullWord);
    return state_word(start_outcome_word(start_note(voice, state)));
}

namespace {

// The recording in `folder` stored as a voice note. The library's disk is asked for the note's
// room first: a note it has no room for is no failure of the note.
StoredNote store_note(Voice& voice, app::AppState& state, const fs::path& folder,
                      const std::optional<std::string>& title,
                      const std::optional<std::string>& owner) {
    // Saved only into its own library: nothing is read for any other.
    if (owner) {
        // A note without an owner skips this check and goes into whichever library is open. A mark
        // that cannot be read counts as Failed, so the note is tried again later instead of being
        // saved on a guess.
        const auto open = library_mark(state);
        if (!open && open.error() == NoMark::NoLibrary) return {NoteStored::NoLibrary, {}};
        if (!open) return {NoteStored::Failed, {}};
        if (*open != *owner) return {NoteStored::OtherLibrary, {}};
    }
    const fs::path audio = folder / kAudioFileName;
    std::error_code ec;
    const auto size = fs::file_size(audio, ec);
    // An audio file whose size cannot be read is treated like one that is too short. Neither
    // caller tries an Empty note again.
    if (ec || size < kShortestNoteBytes) return {NoteStored::Empty, {}};
    // Shared by the two checks ahead of the work and by the three steps that can still run out of
    // room: the read, the copy and the store. The checks cannot promise that the room will last,
    // so the later errors are tested as well.
    auto no_room = [](const std::string& error) {
        log::warn(kLogTarget, "voice note kept until there is room", {{"error", error}});
        return StoredNote{NoteStored::NoRoom, {}};
    };
    // The general check comes first, then one for this note's own size at the library folder. With
    // no library folder set, the second is skipped.
    if (!voice.seams.room_for_notes()) return no_room("the disk is full");
    if (const auto& root = state.library_folder())
        if (auto room = base::room_for(*root, size); !room) return no_room(room.error().message);

    // The helper's read takes long for a long note, and a quit closes the library meanwhile: a
    // library open before it and gone after it closed under the note, which is then kept.
    const bool library_before = open_library(state).has_value();
    auto prober = voice.seams.media_prober();
    // The note is hashed by its copy, in the same pass.
    auto read =
        core::read_media(audio, *prober, {}, base::Env::real(), core::MediaHashing::WithCopy);
    if (!read) {
        if (core::is_disk_full(read.error())) return no_room(read.error().message());
        log::error(kLogTarget, "voice note could not be read", {{"error", read.error().message()}});
        return {NoteStored::Failed, {}};
    }
    if (const auto* skip = std::get_if<core::ImportSkip>(&*read)) {
        // The helper gave no verdict on the note: it may well read it another time.
        if (*skip != core::ImportSkip::ExtractionInterrupted) return {NoteStored::Empty, {}};
        log::error(kLogTarget, "voice note could not be read",
                   {{"error", "the helper stopped before it was done"}});
        return {NoteStored::Failed, {}};
    }
    // Points into read, so read has to stay alive until the media is moved into store_recording;
    // media is not to be used after that.
    auto* media = &std::get<core::ImportedMedia>(*read);
    media->voice_note = true;
    // The title is cleaned here on each attempt, while the kept note holds it as it was given. A
    // title that cleans to nothing leaves the note untitled.
    media->title = title ? clean_note_title(*title) : std::nullopt;

    // Opened afresh, because the check before the read did not hold on to its library. Gone now
    // but open then is Closed; open at neither point is NoLibrary. Both callers keep the note in
    // either case.
    auto library = open_library(state);
    if (!library && library_before) {
        log::warn(kLogTarget, "voice note kept: the library closed while it was read");
        return {NoteStored::Closed, {}};
    }
    if (!library) return {NoteStored::NoLibrary, {}};
    // Stays empty when the media already has its content hash; store_recording is then given no
    // sealed copy.
    std::optional<core::SealedAsset> sealed;
    if (media->content_hash.empty()) {
        // Hashed and sealed with the library lock let go, as an imported recording is.
        auto written = import::write_unlocked(state, library, [&](const core::AssetStore& store) {
            return core::write_media_copy(store, *media);
        });
        // A failure comes in two shapes: an empty error means the library closed, a filled one is
        // the write's own. The empty case has to be ruled out before the error is dereferenced
        // below.
        if (!written && !written.error()) {
            log::warn(kLogTarget, "voice note kept: the library closed while it was copied");
            return {NoteStored::Closed, {}};
        }
        if (!written) {
            if (core::is_disk_full(*written.error())) return no_room(written.error()->message());
            log::error(kLogTarget, "voice note could not be saved",
                       {{"error", written.error()->message()}});
            return {NoteStored::Failed, {}};
        }
        sealed = std::move(*written);
    }
    auto stored = core::store_recording(***library, std::move(*media), std::move(sealed));
    if (!stored) {
        if (core::is_disk_full(stored.error())) return no_room(stored.error().message());
        log::error(kLogTarget, "voice note could not be saved",
                   {{"error", stored.error().message()}});
        return {NoteStored::Failed, {}};
    }
    // The store can succeed without giving a StoreOutcome. Nothing was saved under an id then, so
    // the note counts as Empty and is not tried again.
    auto* outcome = std::get_if<core::StoreOutcome>(&*stored);
    if (!outcome) return {NoteStored::Empty, {}};
    return {NoteStored::Saved, outcome->memory_id};
}

// kept tells the page whether the recording still exists: true when it waits for room, false when
// the full disk cut it off before there was a note.
ordered_json disk_full(bool kept) {
    return ordered_json{{"state", kDiskFullWord}, {"kept", kept}};
}

// A note kept without its title beside it is lost at quit: the page says so.
ordered_json kept_until_quit() {
    // Answers for every branch of finish_voice_note where keep() returns false, so the page can
    // get the disk-full word even after a closed library or a failed read.
    return ordered_json{{"state", kDiskFullWord}, {"kept", true}, {"untilQuit", true}};
}

}  // namespace

// The guard removes the folder unless a branch sets guard.keep. Saved and Empty let it go, as does
// a recording that is not whole; the other outcomes hand it to voice.kept.
ordered_json finish_voice_note(Voice& voice, app::AppState& state, const std::string& title) {
    auto taken =
        voice.dictation->take_recording(false, 0, static_cast<uint8_t>(RecordingMode::VoiceNote));
    if (!taken) return state_word("failed");
    FolderGuard guard{taken->folder};
    // A recording that lost a write is no note, whatever part of it is on disk.
    if (!taken->whole) {
        log::error(kLogTarget, "voice note could not be recorded");
        return state_word("failed");
    }
    const StoredNote stored = store_note(voice, state, taken->folder, title, taken->library);
    // Keeps the owner's mark along with the title, so that a later attempt is held to the same
    // library.
    const auto keep = [&] { return voice.kept->keep(taken->folder, title, taken->library); };
    switch (stored.outcome) {
        case NoteStored::Saved:
            // Saved from the recorder window, the main window would not hear of it otherwise.
            voice.seams.library_changed();
            return ordered_json{{"state", "saved"}, {"id", stored.id}};
        case NoteStored::NoRoom:
            // Set before keep() is called and whatever it returns: even when it fails, the folder
            // must outlive this function, since the page is told the note is there until quit.
            guard.keep = true;
            return keep() ? disk_full(true) : kept_until_quit();
        case NoteStored::NoLibrary:
        case NoteStored::Closed:
        case NoteStored::OtherLibrary:
            // The library closed while the note was recorded or saved: it is saved once its
            // library is open again, never deleted for want of one.
            guard.keep = true;
            return keep() ? state_word("kept") : kept_until_quit();
        case NoteStored::Empty:
            // Cut short by the full disk before there was anything to keep.
            return taken->no_room ? disk_full(false) : state_word("empty");
        case NoteStored::Failed:
            // No verdict on the note (a helper that timed out or failed on a busy machine, a read
            // or database error): kept and tried again, as a kept note is, not deleted.
            guard.keep = true;
            return keep() ? state_word("retry") : kept_until_quit();
    }
    // Every case above returns; this is reached only by a value outside the enum.
    return state_word("failed");
}

// Returns how many notes were saved in this pass. Trouble that would meet the next note too ends
// the pass, while trouble of one note only moves on to the next. With a first note saved, a second
// belonging to another library and a third finding no room, the result is 1.
std::size_t store_kept_notes(Voice& voice, app::AppState& state) {
    std::size_t stored = 0;
    // One reading of the clock serves the whole pass, both for choosing the notes that are due and
    // for working out the next try.
    const auto now = voice.seams.now();
    for (const KeptNote& note : voice.kept->due(now)) {
        // Nothing is read, nor the helper asked, before there is a library to save into.
        if (!open_library(state)) break;
        // A note discarded meanwhile is not saved; while it is saved, it cannot be discarded.
        if (!voice.kept->begin_saving(note.folder)) continue;
        // Ends the saving mark on every way out of this round, the early return included. It is
        // declared in the loop body, so it runs after the switch has forgotten the note or put it
        // off.
        struct Saving {
            KeptNotes& kept;
            ~Saving() { kept.end_saving(); }
        } saving{*voice.kept};
        const StoredNote outcome = store_note(voice, state, note.folder, note.title, note.library);
        switch (outcome.outcome) {
            // put_off is not called for these, so a full disk or a closed library is not treated
            // as a failed try of the note.
            case NoteStored::NoRoom:
            case NoteStored::NoLibrary:
            case NoteStored::Closed:
                return stored;
            case NoteStored::OtherLibrary:
                log::info(kLogTarget, "a kept voice note waits for the library it was recorded in");
                voice.kept->wait_elsewhere(note.folder);
                break;
            case NoteStored::Saved:
                log::info(kLogTarget, "a voice note kept for want of room was saved");
                ++stored;
                voice.kept->forget(note.folder);
                break;
            case NoteStored::Empty:
                log::warn(kLogTarget, "a kept voice note is no note and was let go");
                voice.kept->forget(note.folder);
                break;
            case NoteStored::Failed: {
                // The returned note carries the updated count and next try. Once it is stopped
                // only the tries are logged; otherwise the pause is logged too, cut to whole
                // seconds, so 90.9 s reads as 90.
                const KeptNote later = voice.kept->put_off(note.folder, now);
                if (later.stopped) {
                    log::warn(kLogTarget,
                              "a kept voice note could not be saved for a day; it is kept and "
                              "tried again at the next start",
                              {{"tries", std::to_string(later.failed_tries)}});
                    break;
                }
                log::warn(
                    kLogTarget, "a kept voice note could not be saved and is tried again later",
                    {{"tries", std::to_string(later.failed_tries)},
                     {"pause_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    later.next_try - now)
                                                    .count())}});
                break;
            }
        }
    }
    return stored;
}

// Without a private cache folder nothing is adopted and nothing is reported.
void adopt_kept_notes(Voice& voice) {
    if (auto base = base::private_cache_base())
        voice.kept->adopt(*base / std::string(extract::kVoiceGroup));
}

ordered_json kept_voice_notes(Voice& voice, app::AppState& state) {
    ordered_json out = ordered_json::array();
    const std::vector<KeptNote> notes = voice.kept->list();
    if (notes.empty()) return out;
    // Read once for the whole list, and only when there are notes, so all of them are judged
    // against the same library.
    const auto open = library_mark(state);
    for (const KeptNote& note : notes) {
        // The first reason that fits wins, and what concerns the library comes before the note's
        // own tries: a note with two failed tries that belongs to another library shows
        // "otherLibrary", not "retry". When the open library's mark cannot be read, the marks are
        // not compared and the remaining reasons decide.
        std::string_view waiting = "later";
        if (!open && open.error() == NoMark::NoLibrary)
            waiting = "noLibrary";
        else if (note.elsewhere || (note.library && open && *open != *note.library))
            waiting = "otherLibrary";
        else if (note.stopped)
            waiting = "stopped";
        else if (note.failed_tries > 0)
            waiting = "retry";
        ordered_json item;
        // The folder's name serves as the id that discard_kept_voice_note looks for. Both strings
        // are made valid UTF-8 because the JSON library by default throws on anything else when it
        // writes text out.
        item["id"] = utf8::decode_lossy(note.folder.filename().string());
        item["title"] = note.title ? ordered_json(utf8::decode_lossy(*note.title)) : nullptr;
        item["waiting"] = waiting;
        out.push_back(std::move(item));
    }
    return out;
}

ordered_json discard_kept_voice_note(Voice& voice, std::string_view id,
                                     const std::function<bool()>& confirmed) {
    // Looked up before asking, so nobody is asked about a note that is not there. An empty id
    // matches nothing.
    const auto notes = voice.kept->list();
    if (std::ranges::none_of(notes, [&](const KeptNote& n) {
            return !id.empty() && n.folder.filename().string() == id;
        }))
        return state_word("notFound");
    if (!confirmed()) return state_word("cancelled");
    // The list read above may be out of date once the question is answered: the note can have been
    // saved meanwhile, or be in the middle of saving, so the discard itself decides.
    switch (voice.kept->discard(id)) {
        case Discarded::Yes:
            log::info(kLogTarget, "a kept voice note was discarded");
            return state_word("discarded");
        case Discarded::Saving:
            return state_word("saving");
        case Discarded::NotFound:
            break;
    }
    return state_word("notFound");
}

ordered_json dictation_level(Voice& voice) {
    const float level = voice.dictation->level();
    // JSON has no NaN or infinity, so a level that is not finite goes out as null.
    if (!std::isfinite(level)) return nullptr;
    return level;
}

// null tells the page that there is no voice note to show, as distinct from a note with recording
// false.
ordered_json recorder_state(Voice& voice) {
    auto note = voice.dictation->note_state();
    if (!note) return nullptr;
    return ordered_json{{"recording", note->recording}, {"elapsedMs", note->elapsed_ms}};
}

void cancel_dictation(Voice& voice) {
    voice.dictation->discard_recording();
}

// Only hides the window and leaves the recorder alone, unlike recorder_window_closed.
void close_recorder(Voice& voice) {
    voice.seams.hide_recorder();
}

// Closing the window gives up the voice note, so it is discarded before the window is hidden.
void recorder_window_closed(Voice& voice) {
    voice.dictation->discard_voice_note();
    voice.seams.hide_recorder();
}

// Three answers: null when no library is open or the setting cannot be read, true for a stored
// "1", and false for any other value or none at all.
ordered_json delete_audio_setting(app::AppState& state) {
    auto library = open_library(state);
    if (!library) return nullptr;
    auto value = core::get_setting(***library, core::kDeleteAudioKey);
    if (!value) return nullptr;
    return *value == std::optional<std::string>("1");
}

// The result says whether the change was stored, not the new value: turning the setting off
// successfully returns true.
bool set_delete_audio(app::AppState& state, bool on) {
    auto library = open_library(state);
    if (!library) return false;
    if (auto r = core::set_setting(***library, core::kDeleteAudioKey, on ? "1" : "0"); !r) {
        log::error(kLogTarget, "could not change the recordings setting",
                   {{"error", r.error().message()}});
        return false;
    }
    return true;
}

// The counterpart of start_voice_note that answers with notices instead of a state word. A full
// disk, no library and no access have their own; any other outcome short of Listening shows the
// general failure.
void begin_voice_note(Voice& voice, app::AppState& state) {
    if (!voice.seams.room_for_notes()) {
        voice.seams.show_notice(app::notice::kDiskFull);
        return;
    }
    const StartOutcome outcome = start_note(voice, state);
    if (outcome == StartOutcome::NoLibrary) {
        voice.seams.show_notice(app::notice::kNoteNoLibrary);
        return;
    }
    if (outcome == StartOutcome::NoAccess) {
        voice.seams.show_notice(app::notice::kVoiceNoAccess);
        return;
    }
    if (outcome == StartOutcome::DiskFull) {
        voice.seams.show_notice(app::notice::kDiskFull);
        return;
    }
    if (outcome != StartOutcome::Listening) {
        voice.seams.show_notice(app::notice::kNoteFailed);
        return;
    }
    voice.seams.show_recorder();
    // A release that came before the recording had begun is acted on now, as nothing else here
    // would stop the note. The exchange reads and clears the flag in one step, so one release is
    // not used twice.
    if (voice.dictation->release_pending.exchange(false)) release_voice_note(voice);
}

// Does nothing when no voice note is held. The serial names the recording to stop.
void release_voice_note(Voice& voice) {
    if (auto serial = voice.dictation->held_voice_note()) voice.dictation->stop_recording(*serial);
}

void register_voice_commands(bridge::CommandRegistry& registry, app::AppContext& app) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;
    // The handlers hold references to this Voice and to app, so both must outlive the registry.
    // Putting another Voice into app.voice later would not reach them.
    Voice& voice = *app.voice;

    registry.add<Command::start_dictation>(
        [&voice](const Caller&, args::StartDictation) -> Reply { return start_dictation(voice); });
    registry.add<Command::finish_dictation>(
        [&voice](const Caller&, args::FinishDictation) -> Reply {
            return finish_dictation(voice);
        });
    registry.add<Command::dictation_level>(
        [&voice](const Caller&, args::DictationLevel) -> Reply { return dictation_level(voice); });
    registry.add<Command::cancel_dictation>(
        [&voice](const Caller&, args::CancelDictation) -> Reply {
            cancel_dictation(voice);
            return nullptr;
        });
    registry.add<Command::start_voice_note>(
        [&voice, &app](const Caller&, args::StartVoiceNote) -> Reply {
            return start_voice_note(voice, *app.state);
        });
    registry.add<Command::finish_voice_note>(
        [&voice, &app](const Caller&, args::FinishVoiceNote a) -> Reply {
            return finish_voice_note(voice, *app.state, a.title);
        });
    registry.add<Command::kept_voice_notes>(
        [&voice, &app](const Caller&, args::KeptVoiceNotes) -> Reply {
            return kept_voice_notes(voice, *app.state);
        });
    registry.add<Command::discard_kept_voice_note>(
        [&voice, &app](const Caller&, args::DiscardKeptVoiceNote a) -> Reply {
            // Texts that do not pass validation end the command here: no question is shown and the
            // note stays.
            auto texts = app::validated(std::move(a.confirm));
            if (!texts) return state_word("failed");
            // Without a UI there is no one to ask, which counts as a no and is answered
            // "cancelled". The lambda borrows texts, which works because the question is asked
            // before this call returns.
            return discard_kept_voice_note(
                voice, a.id, [&] { return app.ui != nullptr && app.ui->confirm(*texts); });
        });
    registry.add<Command::recorder_state>(
        [&voice](const Caller&, args::RecorderState) -> Reply { return recorder_state(voice); });
    registry.add<Command::close_recorder>([&voice](const Caller&, args::CloseRecorder) -> Reply {
        close_recorder(voice);
        return nullptr;
    });
    registry.add<Command::delete_audio_setting>(
        [&app](const Caller&, args::DeleteAudioSetting) -> Reply {
            return delete_audio_setting(*app.state);
        });
    registry.add<Command::set_delete_audio>([&app](const Caller&, args::SetDeleteAudio a) -> Reply {
        return set_delete_audio(*app.state, a.on);
    });
}

}  // namespace fennu::desktop::voice
