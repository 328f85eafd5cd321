/*
 * Splits a byte stream into CR LF lines, keeping each line's first fault. feed() reads until a
 * line ends, carrying a lone CR across calls in pending_cr_; on completion frame_ views line_, and
 * the next feed() resets everything first.
 */
#include "suite/kvdme/framer.h"

namespace kvdme {

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';

bool Printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 126;
}

}  // namespace

LineFramer::LineFramer() {
    line_.reserve(kMaxLineLength);
}

void LineFramer::keep(char c) {
    if (line_.size() < kMaxLineLength) {
        line_.push_back(c);
    } else {
        // Extra bytes are dropped, but the line is still read to its end.
        mark(Frame::Fault::kTooLong);
    }
}

LineFramer::Step LineFramer::feed(std::string_view bytes) {
    // The reset waits until here so the previous frame's view of line_ stays valid until then.
    if (complete_) {
        line_.clear();
        fault_ = Frame::Fault::kNone;
        frame_ = Frame{};
        complete_ = false;
    }
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i++];
        if (pending_cr_) {
            pending_cr_ = false;
            if (c == kLF) {
                complete_ = true;
                break;
            }
            // A CR without its LF is a character of the line.
            mark(Frame::Fault::kIllegalCharacter);
            // For CR then 'A', both are kept: c falls through to normal handling.
            keep(kCR);
        }
        if (c == kCR) {
            pending_cr_ = true;
        } else if (c == kLF) {
            mark(Frame::Fault::kIllegalCharacter);
            complete_ = true;
            break;
        } else {
            if (!Printable(c)) mark(Frame::Fault::kIllegalCharacter);
            keep(c);
        }
    }
    if (complete_) frame_ = Frame{fault_, line_};
    // used counts bytes through the ending LF.
    return Step{i, complete_};
}

}  // namespace kvdme
