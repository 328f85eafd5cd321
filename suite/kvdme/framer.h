// Line framing of the I++ DME interface's application port (6.1.1, 6.2): bytes from the socket in pieces
// of any size in, complete command lines out.
//
// A line ends with CR LF. Only characters 32..126 may appear in it. A line that breaks either rule is still
// read to its end and handed out marked, so that the server answers it with 0007 "Illegal character":
//   - a byte outside 32..126 (a set 128 bit included);
//   - a CR that is not followed by LF (the CR is a character of the line, which goes on);
//   - an LF that does not follow a CR: it ends the line, so that a client that ends lines with LF alone
//     gets an answer per line instead of none until its lines overflow.
// A line longer than kMaxLineLength characters (not counting CR LF; the text says a line should not exceed
// 65536) is read to its end too, but only its first kMaxLineLength characters are kept: the buffer never
// grows past that. The first fault of a line in byte order is the one reported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvdme {

inline constexpr std::size_t kMaxLineLength = 65536;

struct Frame {
    enum class Fault : unsigned char { kNone, kIllegalCharacter, kTooLong };
    Fault fault = Fault::kNone;
    // The line without its CR LF; for kTooLong its first kMaxLineLength characters. Bytes of a faulty line
    // are kept as they came (so its first five may still be read as its tag).
    std::string_view text;
};

class LineFramer {
  public:
    LineFramer();

    struct Step {
        std::size_t used;  // bytes of the input taken
        bool complete;     // a line ended with the last byte taken: frame() holds it
    };

    // Takes bytes from `bytes` up to and including the end of the first line that ends in them, or all of
    // them when none does. Call again with the rest. frame() stays valid until the next feed().
    Step feed(std::string_view bytes);

    const Frame &frame() const { return frame_; }

    // True while part of a line has been taken (bytes, or a CR waiting for its LF).
    bool mid_line() const {
        return !complete_ && (!line_.empty() || pending_cr_ || fault_ != Frame::Fault::kNone);
    }

  private:
    void mark(Frame::Fault f) {
        if (fault_ == Frame::Fault::kNone) fault_ = f;
    }
    void keep(char c);

    std::string line_;  // capacity kMaxLineLength, reserved once; never larger
    Frame::Fault fault_ = Frame::Fault::kNone;
    bool pending_cr_ = false;  // the last byte taken was a CR
    bool complete_ = false;    // frame_ holds a line; the next feed starts a new one
    Frame frame_;
};

}  // namespace kvdme
