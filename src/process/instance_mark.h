// The mark an instance shows in its command line (the first character of argv[1]): whether it
// holds the stream or is handing its client over. The hand-over sets and reads it; the signal
// handler drops it, so it lives below both.
#pragma once

namespace kv {

// An instance that has taken the stream shows it in its command line ("kalvinter +ts"). An
// older instance that started its request before this one's scan could see it (the super-server
// had forked it but not yet started the program) reads the mark and leaves the stream alone.
inline constexpr char kHolderMark = '+';
// An instance handing its client to the running live stream: neither live nor a recording.
inline constexpr char kHandingOffMark = '=';

// Marks `modeArgument` (argv[1]) as the stream's holder.
void markHolder(char* modeArgument);
// While this process hands its client to the running live stream (several viewers), its
// command line shows it ("kalvinter =ts"): it is no live instance, so no live request ends it,
// and it ends by itself as soon as the stream has taken the client or refused it.
// dropHolderMark drops this mark too.
void markHandingOff(char* modeArgument);
// The mark goes once this process is told to stop, so that a request arriving meanwhile does
// not take the ending instance for one that streams. Safe in a signal handler.
void dropHolderMark();

}  // namespace kv
