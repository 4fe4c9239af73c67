// The settings file: a text file of per-device presets in the Windows folder, imported into "Settings" at
// device start when its version is newer than the one recorded by the last import.
#pragma once

#include "platform/file.h"
#include "platform/kernel.h"

inline constexpr ULONG INI_FILE_TAG = MakePoolTag('P', 'I', 'N', 'I');
inline constexpr ULONG INI_LINE_TAG = MakePoolTag(' ', 'I', 'N', 'I');

class CIniFile : public PoolObject {
public:
    static constexpr ULONG LINE_BUFFER_BYTES = 4098;
    static constexpr ULONG LINE_MAX_BYTES = 4097;    // a longer line is cut, its rest read as the next line
    static constexpr ULONG VALUE_MAX_BYTES = 1024;
    static constexpr ULONG KEY_MAX_CHARS = 127;
    static constexpr ULONG TOKEN_MAX_CHARS = 79;
    static constexpr ULONG VERSION_TOKEN_MAX_CHARS = 19;  // also the version line's key
    static constexpr ULONG PROFILE_NAME_CHARS = 50;        // with its terminator
    static constexpr ULONG HARDWARE_ID_CHARS = 100;        // with its terminator
    static constexpr ULONG SUBKEY_MAX_CHARS = 79;
    static constexpr ULONG PATH_CHARS = 50;                // with its terminator
    static constexpr ULONG HARDWARE_ID_BUFFER_BYTES = 1000;
    static constexpr LONGLONG READ_LIMIT = 0x7FFFFFFF;

    explicit CIniFile(PDEVICE_OBJECT FunctionalDevice);
    ~CIniFile();

    NTSTATUS Init();
    // The file's version, 0 when it has none (or cannot be read).
    ULONG ReadVersion();
    // Opens the file and positions it after the device's line in the "KORVAN" section.
    NTSTATUS OpenProfile();
    // Writes every section of the device's profile to "Settings" and its subkeys.
    NTSTATUS ApplyProfile();
    void Cleanup();

private:
    NTSTATUS Open();
    void Close();
    // The bytes of the next line without its line end, or -1 at the end of the file.
    LONG ReadLine();
    NTSTATUS FindSection(PCSTR Name);
    NTSTATUS FindDeviceProfile();
    // Finds the next header of the profile; Subkey receives the subkey's name, empty for "Settings" itself.
    NTSTATUS FindProfileSection(PWSTR Subkey);
    NTSTATUS ApplyNextSection();
    // A "key = number, ..." line: TRUE with the first number when the line holds one.
    BOOLEAN ParseNumberLine(ULONG Length, ULONG* FirstNumber);
    // A "key = token, ..." line: TRUE with the value's name, type, data and length.
    BOOLEAN ParseValueLine(ULONG Length, PWSTR Key, ULONG* Type, BYTE* Data, ULONG* DataLength);
    static BOOLEAN ParseNumber(PCSTR Token, ULONG Length, ULONG* Value);

    HANDLE m_hFile;
    IO_STATUS_BLOCK m_IoStatus;
    PSTR m_pLine;
    CHAR m_ProfileName[PROFILE_NAME_CHARS];
    CHAR m_HardwareId[HARDWARE_ID_CHARS];
    LARGE_INTEGER m_Position;
    LARGE_INTEGER m_Limit;
    PDEVICE_OBJECT m_pDeviceObject;
    WCHAR m_Path[PATH_CHARS];
    LONG m_CarriedLine;  // length of the line a section stopped at, for the next section; 0 for none
};
