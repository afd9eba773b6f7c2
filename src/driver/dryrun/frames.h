#pragma once
// The text form of frames, read by the dry run and written by recordings: one frame per
// line, text as it is, or "hex:" and hexadecimal bytes for a binary frame. A line may
// begin with "@" and the time the frame came (RFC 3339, UTC) and a blank; after a time,
// an empty rest is an empty text frame. Files without times read as before: blank lines
// are skipped, and a line counts as timed only when what follows "@" parses as a time.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "driver/dryrun/dryrun.h"

namespace driver {

// The frame's line, with its time when it has one, ending in '\n'. Text that would not
// read back as the same text (a line break, a leading "hex:", empty without a time) is
// written in hex, as a binary frame: handlers get a Buffer of the same bytes either way.
std::string FrameLine(const Frame& f);

// The frames of a file's content; the error names the line.
core::Result<std::vector<Frame>> ParseFrames(std::string_view content);

// Hexadecimal bytes; blanks anywhere are ignored. False on anything else.
bool ParseHex(std::string_view hex, std::vector<uint8_t>& out);
std::string HexOf(std::span<const uint8_t> b);

// "2006-01-02T15:04:05.000Z".
std::string FrameTime(std::chrono::system_clock::time_point t);

}  // namespace driver
