// The endpoint kinds a terminal or an output-type selector can be (1 to 5 of them) and the one it is now.
#pragma once

#include "platform/kernel.h"

inline constexpr ULONG MAX_ENDPOINT_KINDS = 5;

struct CEndpointKindList {
    ULONG m_ulKindCount;
    ULONG* m_pKinds;        // paged pool, owned
    ULONG m_ulCurrentKind;

    // The kinds copied into a fresh array from paged pool under tag; the first becomes current. A count outside
    // 1 to 5 or NULL kinds: STATUS_INVALID_PARAMETER; nothing changes on failure.
    NTSTATUS Set(ULONG count, const ULONG* kinds, ULONG tag);
    // Takes an array the caller allocated (count entries); the first becomes current.
    void Adopt(ULONG count, ULONG* kinds);
    void Free();
    BOOLEAN Contains(ULONG kind) const;

    NTSTATUS GetKind(ULONG* kind) const;
    NTSTATUS GetKindCount(ULONG* count) const;
    NTSTATUS GetKinds(ULONG* kinds) const;
    // A listed kind becomes current; an unlisted one (or no list): STATUS_INVALID_PARAMETER.
    NTSTATUS SetKind(ULONG kind);
};
