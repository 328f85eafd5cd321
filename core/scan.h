// Scanning: one raw sample per poll while a scan runs, thresholds from the scan rate file, a buffer of
// 10000 samples written corrected into the scan file in batches and at the stop, and the hand-shake with
// the application through the control block's scan_state.
#pragma once

inline constexpr int kScanBatch = 10000;  // samples in SavePoint; a full buffer is written at once
inline constexpr int kScanRepRate = 40;   // poll period while scanning, ms
inline constexpr int kScanStopPause = 3;  // seconds the stop waits before writing

// scan_state values: the server writes 0, 17, 18, 19; the application writes 33 and 34.
inline constexpr short kScanSampling = 0;
inline constexpr short kScanHit = 17;
inline constexpr short kScanHitAfterAck = 18;
inline constexpr short kScanDone = 19;
inline constexpr short kScanAppHold = 33;
inline constexpr short kScanAppResume = 34;

// 1 while a scan runs (tag 18 to tag 19; cleared by a re-initialisation).
extern int scanning;
// Selection thresholds, mm: per axis when the first is 0 or more, by distance |first| when negative.
extern double scandelta[3];
// The last accepted sample, raw machine coordinates; (0, 0, 0) at the start of a scan.
extern double lastscanpoint[3];
// The sample buffer (kScanBatch x 3 f64) while a scan runs, else null; and the number of samples in it.
extern double (*SavePoint)[3];
extern int ScanCount;
// Descriptor of the scan file while a scan runs, else -1.
extern int ScanFd;
// 1 once a write to this scan's file failed: later samples are converted but no longer written.
extern int ScanFileFailed;

// Tag 18: thresholds, a fresh scan file and buffer, 40 ms polls, send_prints 3.
void StartScan();
// Tag 19: 3 s pause, the remaining samples written, file closed, buffer released, report 0.
void StopScan();

// One sampling step of a poll (con_tag while scanning): the hand-shake gate, then the selection.
void ScanSample();
// Operator buttons while send_prints is 3.
void ScanHandshakeHit();
void ScanHandshakeDone();

// 1 when `sample` moved far enough from lastscanpoint (it then becomes lastscanpoint), else 0.
int AddScanPoint(const double sample[3]);
// Appends ticks to SavePoint; writes the batch when it is full.
void SaveScanPoint();
// Writes every buffered sample to the scan file (or drops them without a file) and empties the buffer. The
// samples are converted first and their records go to the file in one write.
void WriteScanData();
// Builds the point record of buffered sample i in pcomm.
void Convert(int i);
