// Explicit feedback: its two report forms, the exact values of rounded reports, and the rate it drives.
#include "stream/usb20_feedback.h"
#include "stream/usb20_feedback_table.h"


ULONG FeedbackValue(const UCHAR* Bytes, ULONG Size)
{
    // The first three bytes are read as a little-endian value.
    ULONG value = static_cast<ULONG>(Bytes[0]) | (static_cast<ULONG>(Bytes[1]) << 8) |
                  (static_cast<ULONG>(Bytes[2]) << 16);
    if (Size == 4) {
        value |= static_cast<ULONG>(Bytes[3]) << 24;
    } else {
        // The 3-byte 10.14 form gains two fraction bits to line up with the 4-byte 16.16 form.
        value <<= 2;
    }
    // Only an exact match is replaced, and the first matching entry wins.
    for (const FeedbackReplacement& r : FEEDBACK_REPLACEMENTS) {
        if (r.Received == value) {
            return r.Used;
        }
    }
    return value;
}

ULONG FeedbackHertz(ULONG Value, ULONG PacketsPerMs)
{
    const ULONGLONG d = static_cast<ULONGLONG>(PacketsPerMs) * 1000;
    // Integer and fraction are scaled separately; 44.5 per interval (0x2C8000) at d = 1000 gives
    // 44000 + 500 = 44500 Hz.
    return static_cast<ULONG>((Value >> 16) * d + (((Value & 0xFFFF) * d) >> 16));
}

BOOLEAN CFeedbackAverage::InWindow(LONGLONG Hertz) const
{
    const LONGLONG off = Hertz - static_cast<LONGLONG>(m_Nominal);
    // The signed difference makes the window symmetric, and a report below nominal cannot wrap
    // around as an unsigned value would.
    return off <= FEEDBACK_WINDOW_HZ && -off <= FEEDBACK_WINDOW_HZ;
}

void CFeedbackAverage::Add(ULONG Value)
{
    LONGLONG hertz = FeedbackHertz(Value, m_PacketsPerMs);
    // A report of about 5.51 per microframe read at 1000 reads as about 5512 Hz; read again at
    // 8000 it gives 44100.
    if (!InWindow(hertz) && m_ReportPacketsPerMs != m_PacketsPerMs) {
        hertz = FeedbackHertz(Value, m_ReportPacketsPerMs);
    }
    if (InWindow(hertz)) {
        m_Sum += hertz;
        ++m_Count;
    }
}

BOOLEAN CFeedbackAverage::Result(ULONG MsPerTransfer, LONG* Rate) const
{
    if (m_Count == 0 || MsPerTransfer == 0) {
        return FALSE;
    }
    LONG rate = static_cast<LONG>(m_Sum / m_Count);
    // A report exactly half a kilohertz per transfer off nominal counts twice.
    const LONG step = static_cast<LONG>(500 / MsPerTransfer);
    const LONG off = rate - static_cast<LONG>(m_Nominal);
    // With 10 ms transfers the step is 50, so an average of 44150 against a nominal 44100 becomes
    // 44200.
    if (off == step || off == -step) {
        rate += off;
    }
    *Rate = rate;
    return TRUE;
}
