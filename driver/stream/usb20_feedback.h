// The explicit feedback of an asynchronous USB Audio Class 2.0 render endpoint: the device's rate as it reports
// it (10.14 samples per frame in 3 bytes at full speed, 16.16 samples per microframe in 4 bytes at high speed),
// the exact values that stand for the common rates' rounded reports, and the rate the stream sends at.
#pragma once

#include "platform/types.h"

// Feedback more than this far from the nominal rate is not believed; it is also the most above nominal that a
// render stream's buffers must have room for.
inline constexpr ULONG FEEDBACK_WINDOW_HZ = 1000;

// One report in 16.16 samples per packet interval: a 3-byte 10.14 value shifted left by 2, or a 4-byte value as
// it stands, then replaced by its exact value when it is a rounded report of a common rate.
ULONG FeedbackValue(const UCHAR* Bytes, ULONG Size);
// The rate in Hz (truncated) of a 16.16 value reported per interval of a stream with PacketsPerMs packets per
// millisecond.
ULONG FeedbackHertz(ULONG Value, ULONG PacketsPerMs);

// Averages the reports of one feedback transfer that lie within the window around the nominal rate. Returns
// FALSE (nothing believed) when none does; otherwise the rate to send at: the average, and when it is exactly
// 500 / ms-per-transfer Hz off nominal, that difference added once more.
// A report is read per packet interval of the data stream (PacketsPerMs); when that puts it outside the window, it
// is read once more per interval of its own form (ReportPacketsPerMs: 8 for the high-speed form, reported per
// microframe, 1 for the full-speed form), so a high-speed stream sending less often than every microframe still
// follows a device that reports as the class defines it.
class CFeedbackAverage {
public:
    CFeedbackAverage(ULONG NominalRate, ULONG PacketsPerMs, ULONG ReportPacketsPerMs)
        : m_Nominal(NominalRate), m_PacketsPerMs(PacketsPerMs), m_ReportPacketsPerMs(ReportPacketsPerMs)
    {
    }
    void Add(ULONG Value);
    BOOLEAN Result(ULONG MsPerTransfer, LONG* Rate) const;

private:
    BOOLEAN InWindow(LONGLONG Hertz) const;

    ULONG m_Nominal;
    ULONG m_PacketsPerMs;
    ULONG m_ReportPacketsPerMs;
    LONGLONG m_Sum = 0;
    ULONG m_Count = 0;
};
