// Progress of a run for whoever watches it, besides standard output: one
// JSON object per line on the descriptor given with -status-fd, and, when
// standard error is a terminal, one line there redrawn while the board is
// waited for. Neither ever stops an update: a descriptor that fails is given
// up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Why a frame is sent again
constexpr int PROGRESS_REFUSED = 0;     // the loader answered 0x15
constexpr int PROGRESS_OTHER_BYTE = 1;  // the loader answered another byte
constexpr int PROGRESS_NO_ANSWER = 2;   // silence for the read time-out, or a failed read

// Takes descriptor statusFd for the events (0: none; one that is not open is
// ignored) and looks whether standard error is a terminal. Returns nothing.
void progressOpen(int statusFd);

// A transfer of frames to target ("primary" or "n32") begins: the start
// event. Returns nothing.
void progressStart(const char* target, size_t frames, const std::string& sha256);

// The board is waited for: the terminal line is drawn. Returns nothing.
void progressWaiting();

// The board answered or fell silent: the terminal line is taken away when
// standard output shares the terminal, so that its lines stay whole. Returns
// nothing.
void progressAnswered();

// Frame index (counting from 0, not wrapping) was acknowledged after tries
// tries. Returns nothing.
void progressFrame(size_t index, int tries);

// Frame index is sent again after tries tries, for reason (a PROGRESS_
// value); byte is the answer with PROGRESS_OTHER_BYTE. Returns nothing.
void progressResend(size_t index, int tries, int reason, uint8_t byte);

// The transfer is over: the terminal line is cleared. Returns nothing.
void progressTransferEnd();

// Prints a line that ends the run in failure on standard output (format as
// printf's, without the line end) and keeps it for the end event. Returns
// nothing.
void progressFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The run ends: the end event, with the failure line kept last when success
// is false. Returns nothing.
void progressEnd(bool success);
