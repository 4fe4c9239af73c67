/*
 * Each private request code maps to one length rule, and the dispatcher looks the code up and asks
 * for a verdict before running anything. A code absent from the table is answered as unsupported.
 * NoData makes the dispatcher complete with success and nothing written. NeedsLength and TooSmall
 * become buffer warnings or errors.
 */
#include "asio/asio_requests.h"

namespace {

// Each row holds the code, its rule, and the minimum length in bytes, which only the InputAtLeast,
// OutputAtLeast and BuffersCreated rules read.
const AsioRequestRow kRequests[] = {
    {IOCTL_ASIO_GET_DRIVER_NAME, AsioLengthCheck::None, 0},
    {IOCTL_ASIO_GET_CHANNELS, AsioLengthCheck::None, 0},
    {IOCTL_ASIO_GET_CHANNEL_INFO, AsioLengthCheck::None, 0},
    {IOCTL_ASIO_GET_SAMPLE_TYPES, AsioLengthCheck::None, 0},
    {IOCTL_ASIO_GET_LATENCY_TABLE, AsioLengthCheck::None, 0},
    {IOCTL_ASIO_SET_NOTIFY_EVENT, AsioLengthCheck::EventHandle, 0},
    {IOCTL_ASIO_GET_BUFFERS_CREATED, AsioLengthCheck::BuffersCreated, sizeof(ULONG)},
    {IOCTL_ASIO_SET_SAMPLE_TYPE, AsioLengthCheck::InputAtLeast, sizeof(ULONG)},
    {IOCTL_ASIO_SET_LATENCY_INDEX, AsioLengthCheck::InputAtLeast, sizeof(ULONG)},
    {IOCTL_ASIO_GET_LATENCIES, AsioLengthCheck::OutputAtLeast, 2 * sizeof(ULONG)},
    {IOCTL_ASIO_GET_SAMPLE_RATE, AsioLengthCheck::OutputAtLeast, sizeof(ULONG)},
    {IOCTL_ASIO_CAN_SAMPLE_RATE, AsioLengthCheck::InputAtLeast, sizeof(ULONG)},
    {IOCTL_ASIO_SET_SAMPLE_RATE, AsioLengthCheck::InputAtLeast, sizeof(ULONG)},
    {IOCTL_ASIO_GET_BUFFER_SIZE, AsioLengthCheck::OutputAtLeast, 4 * sizeof(ULONG)},
    {IOCTL_ASIO_CREATE_BUFFERS, AsioLengthCheck::AnyInput, 0},
    {IOCTL_ASIO_DISPOSE_BUFFERS, AsioLengthCheck::None, 0},
    {IOCTL_ASIO_START, AsioLengthCheck::EventHandle, 0},
    {IOCTL_ASIO_STOP, AsioLengthCheck::NoInput, 0},
    {IOCTL_ASIO_RELEASE_NOTIFY_EVENT, AsioLengthCheck::NoInput, 0},
    {IOCTL_ASIO_CAN_IO_FORMAT, AsioLengthCheck::InputAtLeast, sizeof(ULONG)},
    {IOCTL_ASIO_SET_IO_FORMAT, AsioLengthCheck::InputAtLeast, sizeof(ULONG)},
    {IOCTL_ASIO_GET_IO_FORMAT, AsioLengthCheck::OutputAtLeast, sizeof(ULONG)},
};

}  // namespace

// A linear search that returns the first row with the code, or null.
const AsioRequestRow* FindAsioRequest(ULONG ioControlCode)
{
    for (const AsioRequestRow& row : kRequests) {
        if (row.IoControlCode == ioControlCode) {
            return &row;
        }
    }
    return nullptr;
}

AsioLengthVerdict CheckAsioRequestLengths(const AsioRequestRow& row, ULONG inputLength, ULONG outputLength,
                                          bool hasBuffer, bool caller32Bit)
{
    auto runIf = [](bool fits) { return fits ? AsioLengthVerdict::Run : AsioLengthVerdict::NoData; };
    switch (row.Check) {
    case AsioLengthCheck::None:
        return AsioLengthVerdict::Run;
    case AsioLengthCheck::EventHandle:
        // The handle must fill the input exactly: 4 bytes from a 32-bit process, 8 otherwise.
        return runIf(hasBuffer && inputLength == (caller32Bit ? sizeof(ULONG) : sizeof(ULONGLONG)));
    case AsioLengthCheck::BuffersCreated:
        // A zero output length asks the caller to supply one, before the minimum is checked.
        if (outputLength == 0) {
            return AsioLengthVerdict::NeedsLength;
        }
        if (outputLength < row.MinimumLength) {
            return AsioLengthVerdict::TooSmall;
        }
        return AsioLengthVerdict::Run;  // the operation refuses a missing buffer itself
    case AsioLengthCheck::InputAtLeast:
        return runIf(hasBuffer && inputLength >= row.MinimumLength);
    case AsioLengthCheck::OutputAtLeast:
        return runIf(hasBuffer && outputLength >= row.MinimumLength);
    case AsioLengthCheck::AnyInput:
        return runIf(hasBuffer && inputLength != 0);
    case AsioLengthCheck::NoInput:
        // NoInput also runs when input bytes were claimed but no system buffer exists.
        return runIf(inputLength == 0 || !hasBuffer);
    }
    // Reached only for a Check value outside the switch.
    return AsioLengthVerdict::NoData;
}
