// The private requests of the ASIO service: their control codes and the buffer lengths each needs before its
// operation runs. A request whose lengths do not fit completes with success and no data.
#pragma once

#include "platform/io.h"

#define ASIO_CTL_CODE(function, access) CTL_CODE(FILE_DEVICE_SOUND, function, METHOD_BUFFERED, access)
#define ASIO_QUERY(function) ASIO_CTL_CODE(function, FILE_READ_ACCESS)
#define ASIO_COMMAND(function) ASIO_CTL_CODE(function, FILE_WRITE_ACCESS)
#define ASIO_EXCHANGE(function) ASIO_CTL_CODE(function, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

inline constexpr ULONG IOCTL_ASIO_GET_DRIVER_NAME = ASIO_QUERY(0x800);
inline constexpr ULONG IOCTL_ASIO_GET_CHANNELS = ASIO_QUERY(0x801);
inline constexpr ULONG IOCTL_ASIO_GET_CHANNEL_INFO = ASIO_EXCHANGE(0x802);
inline constexpr ULONG IOCTL_ASIO_GET_SAMPLE_TYPES = ASIO_QUERY(0x803);
inline constexpr ULONG IOCTL_ASIO_GET_LATENCY_TABLE = ASIO_QUERY(0x804);
inline constexpr ULONG IOCTL_ASIO_SET_NOTIFY_EVENT = ASIO_COMMAND(0x805);
inline constexpr ULONG IOCTL_ASIO_GET_BUFFERS_CREATED = ASIO_QUERY(0x806);
inline constexpr ULONG IOCTL_ASIO_SET_SAMPLE_TYPE = ASIO_COMMAND(0x807);
inline constexpr ULONG IOCTL_ASIO_SET_LATENCY_INDEX = ASIO_COMMAND(0x808);
inline constexpr ULONG IOCTL_ASIO_GET_LATENCIES = ASIO_QUERY(0x809);
inline constexpr ULONG IOCTL_ASIO_GET_SAMPLE_RATE = ASIO_QUERY(0x80A);
inline constexpr ULONG IOCTL_ASIO_CAN_SAMPLE_RATE = ASIO_COMMAND(0x80B);
inline constexpr ULONG IOCTL_ASIO_SET_SAMPLE_RATE = ASIO_COMMAND(0x80C);
inline constexpr ULONG IOCTL_ASIO_GET_BUFFER_SIZE = ASIO_QUERY(0x80D);
inline constexpr ULONG IOCTL_ASIO_CREATE_BUFFERS = ASIO_EXCHANGE(0x80E);
inline constexpr ULONG IOCTL_ASIO_DISPOSE_BUFFERS = ASIO_COMMAND(0x80F);
inline constexpr ULONG IOCTL_ASIO_START = ASIO_COMMAND(0x810);
inline constexpr ULONG IOCTL_ASIO_STOP = ASIO_COMMAND(0x811);
inline constexpr ULONG IOCTL_ASIO_RELEASE_NOTIFY_EVENT = ASIO_COMMAND(0x813);
inline constexpr ULONG IOCTL_ASIO_CAN_IO_FORMAT = ASIO_COMMAND(0x814);
inline constexpr ULONG IOCTL_ASIO_SET_IO_FORMAT = ASIO_COMMAND(0x815);
inline constexpr ULONG IOCTL_ASIO_GET_IO_FORMAT = ASIO_QUERY(0x816);

static_assert(IOCTL_ASIO_GET_DRIVER_NAME == 0x1D6000 && IOCTL_ASIO_GET_CHANNEL_INFO == 0x1DE008 &&
                  IOCTL_ASIO_SET_NOTIFY_EVENT == 0x1DA014 && IOCTL_ASIO_CREATE_BUFFERS == 0x1DE038 &&
                  IOCTL_ASIO_RELEASE_NOTIFY_EVENT == 0x1DA04C && IOCTL_ASIO_GET_IO_FORMAT == 0x1D6058,
              "the private control codes are the ones the ASIO driver sends");

// What a request's lengths must be before its operation runs.
enum class AsioLengthCheck {
    None,            // the operation checks for itself
    EventHandle,     // a handle: 4 bytes from a 32-bit process, 8 from a 64-bit one
    BuffersCreated,  // an output of 4 bytes or more; 0 asks for the length
    InputAtLeast,    // at least MinimumLength input bytes
    OutputAtLeast,   // at least MinimumLength output bytes
    AnyInput,        // some input
    NoInput,         // no input at all
};

struct AsioRequestRow {
    ULONG IoControlCode;
    AsioLengthCheck Check;
    ULONG MinimumLength;
};

// The request's row, or NULL for a code the service does not know (STATUS_NOT_SUPPORTED).
const AsioRequestRow* FindAsioRequest(ULONG ioControlCode);

// The outcome of a request's length check.
enum class AsioLengthVerdict {
    Run,             // the operation runs
    NoData,          // success with Information 0, the operation does not run
    NeedsLength,     // STATUS_BUFFER_OVERFLOW with the needed length as Information
    TooSmall,        // STATUS_BUFFER_TOO_SMALL
};

// Checks a request's lengths: the input and output lengths, whether the request has a system buffer and whether
// the caller is a 32-bit process.
AsioLengthVerdict CheckAsioRequestLengths(const AsioRequestRow& row, ULONG inputLength, ULONG outputLength,
                                          bool hasBuffer, bool caller32Bit);
