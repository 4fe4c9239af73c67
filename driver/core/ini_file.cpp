// The settings file reader. The file is 8-bit text with CR LF line ends, read one byte at a time at an explicit
// position. Every scan of a line is bounded by the line's length: a line cut at the buffer's end has no line end.
#include "core/ini_file.h"

#include "core/settings_registry.h"
#include "platform/portcls.h"

namespace {

constexpr CHAR CR = '\r';
constexpr CHAR LF = '\n';

BOOLEAN IsBlank(CHAR c) { return c == ' ' || c == '\t'; }
BOOLEAN IsDigit(CHAR c) { return c >= '0' && c <= '9'; }
LONG HexDigit(CHAR c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
CHAR Upper(CHAR c) { return c >= 'a' && c <= 'z' ? static_cast<CHAR>(c - 'a' + 'A') : c; }

// Whether the line starts with the text (exact case) within its length.
BOOLEAN StartsWith(PCSTR line, ULONG length, PCSTR text, ULONG textLength)
{
    return length >= textLength && RtlCompareMemory(line, text, textLength) == textLength;
}

ULONG TextLength(PCSTR s, ULONG max)
{
    ULONG n = 0;
    while (n < max && s[n] != 0) {
        ++n;
    }
    return n;
}

// One token of a value line: where it starts and how long it is.
struct Token {
    PCSTR text;
    ULONG length;
};

enum TOKEN_KIND { TOKEN_BYTE, TOKEN_NUMBER, TOKEN_TEXT };

TOKEN_KIND KindOf(const Token& t)
{
    if (t.length == 4 && t.text[0] == '0' && (t.text[1] == 'x' || t.text[1] == 'X') && HexDigit(t.text[2]) >= 0 &&
        HexDigit(t.text[3]) >= 0) {
        return TOKEN_BYTE;
    }
    return IsDigit(t.text[0]) ? TOKEN_NUMBER : TOKEN_TEXT;
}

// Reads "key =" at the start of a line: the key's bounds and the position after the "=" and its blanks. FALSE
// for an empty line, a comment, a line without "=" or a key longer than maxKey.
BOOLEAN ParseKey(PCSTR line, ULONG length, ULONG maxKey, Token* key, ULONG* afterEquals)
{
    ULONG i = 0;
    while (i < length && IsBlank(line[i])) {
        ++i;
    }
    if (i >= length || line[i] == CR || line[i] == ';') {
        return FALSE;
    }
    ULONG start = i;
    while (i < length && !IsBlank(line[i]) && line[i] != '=' && line[i] != CR) {
        ++i;
    }
    key->text = line + start;
    key->length = i - start;
    if (key->length == 0 || key->length > maxKey) {
        return FALSE;
    }
    while (i < length && IsBlank(line[i])) {
        ++i;
    }
    if (i >= length || line[i] != '=') {
        return FALSE;
    }
    ++i;
    while (i < length && IsBlank(line[i])) {
        ++i;
    }
    *afterEquals = i;
    return TRUE;
}

// The next token at *pos, up to a CR or a ";". FALSE at the end of the tokens; *tooLong when it passes maxToken.
BOOLEAN NextToken(PCSTR line, ULONG length, ULONG* pos, ULONG maxToken, Token* token, BOOLEAN* tooLong)
{
    ULONG i = *pos;
    while (i < length && (IsBlank(line[i]) || line[i] == ',')) {
        ++i;
    }
    if (i >= length || line[i] == CR || line[i] == LF || line[i] == ';') {
        *pos = i;
        return FALSE;
    }
    ULONG start = i;
    while (i < length && !IsBlank(line[i]) && line[i] != ',' && line[i] != CR && line[i] != LF && line[i] != ';') {
        ++i;
    }
    token->text = line + start;
    token->length = i - start;
    *tooLong = token->length > maxToken;
    *pos = i;
    return TRUE;
}

void PutUlong(BYTE* data, ULONG offset, ULONG value)
{
    for (ULONG b = 0; b < 4; ++b) {
        data[offset + b] = static_cast<BYTE>(value >> (8 * b));
    }
}

}  // namespace

CIniFile::CIniFile(PDEVICE_OBJECT FunctionalDevice)
    : m_hFile(nullptr), m_IoStatus{}, m_pLine(nullptr), m_ProfileName{}, m_HardwareId{}, m_Position{}, m_Limit{},
      m_pDeviceObject(FunctionalDevice), m_Path{}, m_CarriedLine(0)
{
}

CIniFile::~CIniFile() { Cleanup(); }

NTSTATUS CIniFile::Init()
{
    PAGED_CODE();

    auto* hardwareIds = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, HARDWARE_ID_BUFFER_BYTES, INI_LINE_TAG));
    if (m_pLine == nullptr) {
        m_pLine = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, LINE_BUFFER_BYTES, INI_LINE_TAG));
        if (m_pLine != nullptr) {
            RtlZeroMemory(m_pLine, LINE_BUFFER_BYTES);
        }
    }
    if (hardwareIds == nullptr || m_pLine == nullptr) {
        if (hardwareIds != nullptr) {
            ExFreePoolWithTag(hardwareIds, INI_LINE_TAG);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(hardwareIds, HARDWARE_ID_BUFFER_BYTES);
    ULONG resultLength = 0;
    // The last character stays 0, so the first ID is terminated whatever the property holds.
    NTSTATUS status = PcGetDeviceProperty(m_pDeviceObject, DevicePropertyHardwareID,
                                          HARDWARE_ID_BUFFER_BYTES - sizeof(WCHAR), hardwareIds, &resultLength);
    if (NT_SUCCESS(status)) {
        // The first hardware ID in capitals as 8-bit text.
        ULONG n = 0;
        for (; n + 1 < HARDWARE_ID_CHARS && hardwareIds[n] != 0; ++n) {
            WCHAR c = hardwareIds[n];
            m_HardwareId[n] = c < 0x80 ? Upper(static_cast<CHAR>(c)) : '?';
        }
        m_HardwareId[n] = 0;
        if (n == 0) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    ExFreePoolWithTag(hardwareIds, INI_LINE_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The file's name: "ModuleName" when it is set. The buffer is cleared first and keeps a terminator, so a short
    // name never ends in the rest of the default one.
    WCHAR name[PATH_CHARS] = {};
    if (!NT_SUCCESS(RegistryAccessSettings(m_pDeviceObject, REGISTRY_READ, name, sizeof(name), u"ModuleName"))) {
        RtlZeroMemory(name, sizeof(name));
        RtlStringCchCopyW(name, PATH_CHARS, u"RX7731.INI");
    }
    if (name[PATH_CHARS - 1] != 0 || name[0] == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // The file lives in the Windows folder itself: a name that would reach another folder is not taken.
    for (ULONG i = 0; name[i] != 0; ++i) {
        if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':' || (name[i] == u'.' && name[i + 1] == u'.')) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    // A path that does not fit is not cut: a cut path names another file.
    return RtlStringCchPrintfW(m_Path, PATH_CHARS, u"%s%s", u"\\SystemRoot\\", name);
}

NTSTATUS CIniFile::Open()
{
    PAGED_CODE();

    UNICODE_STRING path;
    RtlInitUnicodeString(&path, m_Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = ZwCreateFile(&m_hFile, GENERIC_READ, &attributes, &m_IoStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        m_hFile = nullptr;
        return status;
    }
    m_Position.QuadPart = 0;
    m_Limit.QuadPart = READ_LIMIT;
    m_CarriedLine = 0;
    return STATUS_SUCCESS;
}

void CIniFile::Close()
{
    if (m_hFile != nullptr) {
        ZwClose(m_hFile);
        m_hFile = nullptr;
    }
}

LONG CIniFile::ReadLine()
{
    if (m_hFile == nullptr || m_pLine == nullptr) {
        return -1;
    }
    ULONG count = 0;
    while (count < LINE_MAX_BYTES) {
        CHAR c = 0;
        NTSTATUS status = STATUS_END_OF_FILE;
        if (m_Position.QuadPart < m_Limit.QuadPart) {
            status = ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, &c, 1, &m_Position, nullptr);
        }
        if (!NT_SUCCESS(status) || m_IoStatus.Information == 0) {
            if (count == 0) {
                return -1;
            }
            break;  // a last line without a line end
        }
        if (c == CR) {
            // The byte after the CR is taken to be the LF.
            m_Position.QuadPart += 2;
            break;
        }
        m_pLine[count++] = c;
        m_Position.QuadPart += 1;
    }
    // The line end is stored behind the bytes where the buffer has room for it; parsing never relies on it.
    if (count + 2 <= LINE_BUFFER_BYTES) {
        m_pLine[count] = CR;
        m_pLine[count + 1] = LF;
    }
    return static_cast<LONG>(count);
}

NTSTATUS CIniFile::FindSection(PCSTR Name)
{
    if (m_hFile == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    CHAR header[TOKEN_MAX_CHARS + 1];
    if (!NT_SUCCESS(RtlStringCchPrintfA(header, sizeof(header), "[%s]", Name))) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG headerLength = TextLength(header, sizeof(header));
    for (LONG length = ReadLine(); length >= 0; length = ReadLine()) {
        if (StartsWith(m_pLine, static_cast<ULONG>(length), header, headerLength)) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

ULONG CIniFile::ReadVersion()
{
    PAGED_CODE();

    ULONG version = 0;
    if (NT_SUCCESS(Open())) {
        if (NT_SUCCESS(FindSection("VERSION"))) {
            for (LONG length = ReadLine(); length >= 0; length = ReadLine()) {
                if (length > 0 && m_pLine[0] == '[') {
                    break;
                }
                if (ParseNumberLine(static_cast<ULONG>(length), &version)) {
                    break;
                }
            }
        }
        Close();
    }
    return version;
}

NTSTATUS CIniFile::OpenProfile()
{
    PAGED_CODE();

    NTSTATUS status = Open();
    if (NT_SUCCESS(status)) {
        status = FindDeviceProfile();
        if (!NT_SUCCESS(status)) {
            Close();
        }
    }
    return status;
}

NTSTATUS CIniFile::FindDeviceProfile()
{
    NTSTATUS status = FindSection("KORVAN");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG idLength = TextLength(m_HardwareId, HARDWARE_ID_CHARS);
    for (LONG read = ReadLine(); read >= 0; read = ReadLine()) {
        ULONG length = static_cast<ULONG>(read);
        if (length > 0 && m_pLine[0] == '[') {
            return STATUS_UNSUCCESSFUL;
        }
        if (length < idLength) {
            continue;
        }
        BOOLEAN same = TRUE;
        for (ULONG i = 0; i < idLength && same; ++i) {
            same = Upper(m_pLine[i]) == m_HardwareId[i];
        }
        // The ID must be the whole first field: a longer ID that starts with this one is another device.
        if (!same || (length > idLength && !IsBlank(m_pLine[idLength]) && m_pLine[idLength] != '=')) {
            continue;
        }
        ULONG i = idLength;
        while (i < length && IsBlank(m_pLine[i])) {
            ++i;
        }
        ++i;  // the "="
        while (i < length && IsBlank(m_pLine[i])) {
            ++i;
        }
        ULONG n = 0;
        while (i < length && !IsBlank(m_pLine[i]) && m_pLine[i] != CR && m_pLine[i] != ';') {
            if (n + 1 >= PROFILE_NAME_CHARS) {
                // A longer name is not cut: a cut name could be another profile's.
                m_ProfileName[0] = 0;
                return STATUS_UNSUCCESSFUL;
            }
            m_ProfileName[n++] = m_pLine[i++];
        }
        m_ProfileName[n] = 0;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CIniFile::ApplyProfile()
{
    PAGED_CODE();

    while (NT_SUCCESS(ApplyNextSection())) {
    }
    return STATUS_SUCCESS;
}

NTSTATUS CIniFile::FindProfileSection(PWSTR Subkey)
{
    ULONG nameLength = TextLength(m_ProfileName, PROFILE_NAME_CHARS);
    LONG read = m_CarriedLine > 0 ? m_CarriedLine : ReadLine();
    m_CarriedLine = 0;
    for (; read >= 0; read = ReadLine()) {
        ULONG length = static_cast<ULONG>(read);
        if (length < nameLength + 2 || m_pLine[0] != '[' ||
            RtlCompareMemory(m_pLine + 1, m_ProfileName, nameLength) != nameLength) {
            continue;
        }
        CHAR next = m_pLine[1 + nameLength];
        if (next == ']') {
            Subkey[0] = 0;
            return STATUS_SUCCESS;
        }
        if (next != ':') {
            continue;
        }
        // "[profile:subkey]": a subkey without its "]" or longer than its limit is not a section of the profile.
        ULONG start = nameLength + 2;
        ULONG end = start;
        while (end < length && m_pLine[end] != ']') {
            ++end;
        }
        if (end >= length || end - start > SUBKEY_MAX_CHARS) {
            continue;
        }
        for (ULONG i = start; i < end; ++i) {
            Subkey[i - start] = static_cast<WCHAR>(static_cast<unsigned char>(m_pLine[i]));
        }
        Subkey[end - start] = 0;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CIniFile::ApplyNextSection()
{
    WCHAR subkey[SUBKEY_MAX_CHARS + 1];
    NTSTATUS status = FindProfileSection(subkey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WCHAR key[KEY_MAX_CHARS + 1];
    BYTE data[VALUE_MAX_BYTES];
    for (LONG read = ReadLine(); read >= 0; read = ReadLine()) {
        ULONG length = static_cast<ULONG>(read);
        if (length > 0 && m_pLine[0] == '[') {
            m_CarriedLine = read;
            break;
        }
        ULONG type = REG_NONE;
        ULONG dataLength = 0;
        if (!ParseValueLine(length, key, &type, data, &dataLength)) {
            break;  // a refused line ends the section
        }
        // A write that fails is passed over; the next value may still be written.
        RegistryAccess(m_pDeviceObject, REGISTRY_WRITE, subkey[0] != 0 ? subkey : nullptr, key, type, data,
                       dataLength);
    }
    return STATUS_SUCCESS;
}

BOOLEAN CIniFile::ParseNumber(PCSTR Token, ULONG Length, ULONG* Value)
{
    ULONG value = 0;
    if (Length > 2 && Token[0] == '0' && (Token[1] == 'x' || Token[1] == 'X')) {
        for (ULONG i = 2; i < Length; ++i) {
            LONG d = HexDigit(Token[i]);
            if (d < 0) {
                return FALSE;
            }
            value = value * 16 + static_cast<ULONG>(d);
        }
    } else if (Length > 0 && IsDigit(Token[0])) {
        for (ULONG i = 0; i < Length; ++i) {
            if (!IsDigit(Token[i])) {
                return FALSE;
            }
            value = value * 10 + static_cast<ULONG>(Token[i] - '0');
        }
    }
    *Value = value;
    return TRUE;
}

BOOLEAN CIniFile::ParseNumberLine(ULONG Length, ULONG* FirstNumber)
{
    Token key{};
    ULONG pos = 0;
    if (!ParseKey(m_pLine, Length, VERSION_TOKEN_MAX_CHARS, &key, &pos)) {
        return FALSE;
    }
    ULONG bytes = 0;
    BOOLEAN any = FALSE;
    Token token{};
    BOOLEAN tooLong = FALSE;
    while (NextToken(m_pLine, Length, &pos, VERSION_TOKEN_MAX_CHARS, &token, &tooLong)) {
        ULONG value = 0;
        TOKEN_KIND kind = KindOf(token);
        if (tooLong) {
            return FALSE;
        }
        if (kind == TOKEN_BYTE) {
            value = static_cast<ULONG>(HexDigit(token.text[2]) * 16 + HexDigit(token.text[3]));
        } else if (kind == TOKEN_NUMBER && !ParseNumber(token.text, token.length, &value)) {
            return FALSE;
        }
        bytes += kind == TOKEN_BYTE ? 1 : 4;
        if (bytes > VALUE_MAX_BYTES) {
            return FALSE;
        }
        if (!any) {
            *FirstNumber = value;
            any = TRUE;
        }
    }
    return any;
}

BOOLEAN CIniFile::ParseValueLine(ULONG Length, PWSTR Key, ULONG* Type, BYTE* Data, ULONG* DataLength)
{
    Token key{};
    ULONG pos = 0;
    if (!ParseKey(m_pLine, Length, KEY_MAX_CHARS, &key, &pos)) {
        return FALSE;
    }
    for (ULONG i = 0; i < key.length; ++i) {
        Key[i] = static_cast<WCHAR>(static_cast<unsigned char>(key.text[i]));
    }
    Key[key.length] = 0;

    ULONG used = 0;
    ULONG type = REG_SZ;  // nothing after "=": an empty text
    Token token{};
    BOOLEAN tooLong = FALSE;
    while (NextToken(m_pLine, Length, &pos, TOKEN_MAX_CHARS, &token, &tooLong)) {
        if (tooLong) {
            return FALSE;
        }
        switch (KindOf(token)) {
        case TOKEN_BYTE:
            if (used + 1 > VALUE_MAX_BYTES) {
                return FALSE;
            }
            Data[used++] = static_cast<BYTE>(HexDigit(token.text[2]) * 16 + HexDigit(token.text[3]));
            type = REG_BINARY;
            break;
        case TOKEN_NUMBER: {
            ULONG value = 0;
            // A number with a character that is not a digit is refused rather than read as another number.
            if (used + 4 > VALUE_MAX_BYTES || !ParseNumber(token.text, token.length, &value)) {
                return FALSE;
            }
            PutUlong(Data, used, value);
            used += 4;
            type = REG_BINARY;
            break;
        }
        case TOKEN_TEXT:
            if (used + 2 * token.length > VALUE_MAX_BYTES) {
                return FALSE;
            }
            for (ULONG i = 0; i < token.length; ++i) {
                WCHAR c = static_cast<WCHAR>(static_cast<unsigned char>(token.text[i]));
                Data[used++] = static_cast<BYTE>(c & 0xFF);
                Data[used++] = static_cast<BYTE>(c >> 8);
            }
            type = REG_SZ;
            break;
        }
    }
    *Type = type;
    *DataLength = used;
    return TRUE;
}

void CIniFile::Cleanup()
{
    Close();
    if (m_pLine != nullptr) {
        ExFreePoolWithTag(m_pLine, INI_LINE_TAG);
        m_pLine = nullptr;
    }
}
