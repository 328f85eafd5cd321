// The predefined errors of the I++ DME interface 1.4.3 (chapter 8.2): number, default severity, text.
//
// The text of an error response must be the table's text for its number (8.1), so this table is the one
// place that spells them. Severities: 0 info, 1 warning (neither interferes with pending commands), 2 error
// the client can repair, 3 error that needs the user, 9 fatal server error; 2 and above need ClearAllErrors.
// The server may adapt a severity to the case at hand (8.1); the response formatter takes an override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvdme {

struct ErrorInfo {
    std::uint16_t number;   // F2, 0000..9999, sent as four digits
    std::uint8_t severity;  // F1, one digit
    std::string_view text;  // sent in double quotes: printable, no double quote
};

// The numbers this code names; each has its row in kErrors (checked below).
enum class Err : std::uint16_t {
    kBufferFull = 0,
    kIllegalTag = 1,
    kNoSpaceAtPos6 = 2,
    kTransactionAborted = 6,
    kIllegalCharacter = 7,
    kProtocolError = 8,
    kEmergencyStop = 500,
    kUnsupportedCommand = 501,
    kIncorrectArguments = 502,
    kControllerCommunicationsFailure = 503,
    kArgumentOutOfRange = 504,
    kArgumentNotRecognized = 505,
    kArgumentNotSupported = 506,
    kIllegalCommand = 507,
    kBadContext = 508,
    kBadArgument = 509,
    kBadProperty = 510,
    kErrorProcessingMethod = 511,
    kNoDaemonsAreActive = 512,
    kDaemonDoesNotExist = 513,
    kUseClearAllErrors = 514,
    kDaemonAlreadyExists = 515,
    kMachineInErrorState = 1000,
    kIllegalTouch = 1001,
    kNoTouch = 1003,
    kErrorDuringHome = 1005,
    kSurfaceNotFound = 1006,
    kThetaOutOfRange = 1007,
    kTargetOutOfVolume = 1008,
    kVectorHasNoNorm = 1010,
    kUnableToMove = 1011,
    kFailedToReseatHead = 1500,
    kProbeNotArmed = 1501,
    kToolNotFound = 1502,
    kToolNotDefined = 1503,
    kToolNotCalibrated = 2000,
    kProbeTypeDoesNotAllow = 2002,
    kMachineLimitEncountered = 2500,
    kAxisNotActive = 2501,
    kAxisPositionError = 2502,
    kCollision = 2504,
    // kvdme's own (kServerErrors).
    kTemperatureOutOfLimits = 8000,
};

// In ascending order of number. The texts are chapter 8.2's, letter for letter (the dialog examples of
// 6.3.1.7 shorten 0006 to "Transaction aborted"; the list is what 8.1 makes binding).
inline constexpr ErrorInfo kErrors[] = {
    {0, 0, "Buffer full"},
    {1, 2, "Illegal tag"},
    {2, 2, "No space at pos. 6"},
    {3, 2, "Reserved"},
    {4, 2, "Reserved"},
    {5, 2, "Reserved"},
    {6, 2, "Transaction aborted (Use ClearAllErrors To Continue)"},
    {7, 3, "Illegal character"},
    {8, 3, "Protocol error"},
    {500, 3, "Emergency stop"},
    {501, 3, "Unsupported command"},
    {502, 3, "Incorrect arguments"},
    {503, 9, "Controller communications failure"},
    {504, 1, "Argument out of range"},
    {505, 3, "Argument not recognized"},
    {506, 3, "Argument not supported"},
    {507, 3, "Illegal command"},
    {508, 3, "Bad context"},
    {509, 3, "Bad argument"},
    {510, 3, "Bad property"},
    {511, 3, "Error processing method"},
    {512, 1, "No daemons are active"},
    {513, 2, "Daemon does not exist"},
    {514, 2, "Use ClearAllErrors to continue"},
    {515, 2, "Daemon already exists"},
    {1000, 3, "Machine in error state"},
    {1001, 2, "Illegal touch"},
    {1002, 9, "Axis does not exist"},
    {1003, 2, "No touch"},
    {1004, 9, "Number of angles not supported on current device"},
    {1005, 3, "Error during home"},
    {1006, 2, "Surface not found"},
    {1007, 3, "Theta out of range"},
    {1008, 3, "Target position out of machine volume"},
    {1009, 3, "Air pressure out of range"},
    {1010, 2, "Vector has no norm"},
    {1011, 2, "Unable to move"},
    {1012, 2, "Bad lock combinations"},
    {1500, 3, "Failed to re-seat head"},
    {1501, 3, "Probe not armed"},
    {1502, 3, "Tool not found"},
    {1503, 3, "Tool not defined"},
    {2000, 3, "Tool not calibrated"},
    {2001, 2, "Head error excessive force"},
    {2002, 3, "Type of probe does not allow this operation"},
    {2500, 3, "Machine limit encountered [Move Out Of Limits]"},
    {2501, 3, "Axis not active"},
    {2502, 3, "Axis position error"},
    {2503, 9, "Scale read head failure"},
    {2504, 3, "Collision"},
    {2505, 2, "Specified angle out of range"},
    {2506, 2, "Part not aligned"},
};

// The server's own errors, in the range 8.1 leaves to it (8000..8999), each with its text:
//   8000: a point was taken while a temperature of the machine or the part was outside the limits kvdme
//         gave the compensation process, which then does not correct for it; a warning that goes with the
//         points of that transaction (docs/dme.md).
inline constexpr ErrorInfo kServerErrors[] = {
    {8000, 1, "Temperature out of limits"},
};

// The row of `number`, or nullptr when neither the text nor kvdme defines such an error (client-defined
// numbers 9000..9999 carry texts of their own).
constexpr const ErrorInfo *FindError(int number) {
    for (const ErrorInfo &e : kErrors) {
        if (e.number == number) return &e;
    }
    for (const ErrorInfo &e : kServerErrors) {
        if (e.number == number) return &e;
    }
    return nullptr;
}

constexpr const ErrorInfo &Info(Err e) {
    return *FindError(static_cast<int>(e));
}

namespace detail {

// Whether the list has a row for `number`. The checks below ask this rather than compare FindError's
// pointer with nullptr: GCC's undefined-behaviour sanitizer makes that comparison non-constant.
constexpr bool HasRow(int number) {
    for (const ErrorInfo &e : kErrors) {
        if (e.number == number) return true;
    }
    for (const ErrorInfo &e : kServerErrors) {
        if (e.number == number) return true;
    }
    return false;
}

// Ascending within [first, last], a known severity, a text a String can carry.
template <std::size_t N>
constexpr bool RowsAreSound(const ErrorInfo (&rows)[N], int first, int last_allowed) {
    int last = first - 1;
    for (const ErrorInfo &e : rows) {
        if (e.number <= last || e.number > last_allowed) return false;
        last = e.number;
        if (e.severity > 3 && e.severity != 9) return false;
        if (e.text.empty()) return false;
        for (char c : e.text) {
            if (c < 32 || c > 126 || c == '"') return false;  // sendable inside a String
        }
    }
    return true;
}

constexpr bool TableIsSound() {
    return RowsAreSound(kErrors, 0, 4999) && RowsAreSound(kServerErrors, 8000, 8999);
}

constexpr bool NamesHaveRows() {
    constexpr Err kNamed[] = {Err::kBufferFull,
                              Err::kIllegalTag,
                              Err::kNoSpaceAtPos6,
                              Err::kTransactionAborted,
                              Err::kIllegalCharacter,
                              Err::kProtocolError,
                              Err::kEmergencyStop,
                              Err::kUnsupportedCommand,
                              Err::kIncorrectArguments,
                              Err::kControllerCommunicationsFailure,
                              Err::kArgumentOutOfRange,
                              Err::kArgumentNotRecognized,
                              Err::kArgumentNotSupported,
                              Err::kIllegalCommand,
                              Err::kBadContext,
                              Err::kBadArgument,
                              Err::kBadProperty,
                              Err::kErrorProcessingMethod,
                              Err::kNoDaemonsAreActive,
                              Err::kDaemonDoesNotExist,
                              Err::kUseClearAllErrors,
                              Err::kDaemonAlreadyExists,
                              Err::kMachineInErrorState,
                              Err::kIllegalTouch,
                              Err::kNoTouch,
                              Err::kErrorDuringHome,
                              Err::kSurfaceNotFound,
                              Err::kThetaOutOfRange,
                              Err::kTargetOutOfVolume,
                              Err::kVectorHasNoNorm,
                              Err::kUnableToMove,
                              Err::kProbeNotArmed,
                              Err::kToolNotFound,
                              Err::kToolNotDefined,
                              Err::kToolNotCalibrated,
                              Err::kProbeTypeDoesNotAllow,
                              Err::kMachineLimitEncountered,
                              Err::kAxisNotActive,
                              Err::kCollision,
                              Err::kTemperatureOutOfLimits};
    for (Err e : kNamed) {
        if (!HasRow(static_cast<int>(e))) return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::TableIsSound(), "error table: order, range, severity or text");
static_assert(detail::NamesHaveRows(), "every named error has its row");
static_assert(Info(Err::kIllegalCharacter).text == "Illegal character" &&
              Info(Err::kIllegalCharacter).severity == 3);
static_assert(Info(Err::kNoSpaceAtPos6).text == "No space at pos. 6" && Info(Err::kIllegalTag).severity == 2);
static_assert(Info(Err::kNoDaemonsAreActive).severity == 1 && Info(Err::kBufferFull).severity == 0);

}  // namespace kvdme
