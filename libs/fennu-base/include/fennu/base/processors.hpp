#pragma once
// How many threads a model program (llama-server, whisper-cli) gets on this machine.

namespace fennu::base {

// Their CPU code waits for all of its threads at every step, so one more thread than there are
// free processors slows an answer or a transcript tens of times on a busy desktop (a thread per
// processor wrote 1 token/s beside four busy processors of eight; half of them, 220 tokens/s).
// Half the online processors leaves room for the rest of the desktop: 1 to 8, and 4 when the
// count is unknown (0 or negative).
unsigned model_program_threads(long online_processors);

// The same for this machine's online processors.
unsigned model_program_threads();

}  // namespace fennu::base
