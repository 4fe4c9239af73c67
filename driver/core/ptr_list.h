// CPtrList: an unlocked doubly linked list of pointers with a count. Its owner serialises every use.
#pragma once

#include "platform/kernel.h"

struct CPtrListNode {
    CPtrListNode* next;
    CPtrListNode* prev;
    PVOID data;
};
static_assert(sizeof(CPtrListNode) == 3 * sizeof(void*), "a list node holds three pointers");

using POSITION = CPtrListNode*;

// List nodes come from non-paged pool with the tag "Lis" and a zero byte.
inline constexpr ULONG PTR_LIST_TAG = MakePoolTag('L', 'i', 's', '\0');

struct CPtrList {
    CPtrListNode* m_pHead;
    CPtrListNode* m_pTail;
    volatile LONG m_Count;

    void Init();
    POSITION AddTail(PVOID data);
    POSITION AddHead(PVOID data);
    POSITION InsertBefore(POSITION position, PVOID data);
    BOOLEAN GetAt(LONG index, PVOID* data) const;
    BOOLEAN IsEmpty() const { return m_Count == 0; }
    LONG GetCount() const { return m_Count; }
    POSITION GetHeadPosition() const { return m_pHead; }
    BOOLEAN GetNext(POSITION* position, PVOID* data) const;
    BOOLEAN PeekHead(PVOID* data) const;
    BOOLEAN PeekTail(PVOID* data) const;
    BOOLEAN RemoveHead(PVOID* data);
    void RemoveAt(POSITION position);

private:
    static CPtrListNode* NewNode(PVOID data);
    static BOOLEAN Peek(const CPtrListNode* node, PVOID* data);
};

// A list head of its own from non-paged pool with its owner's tag, initialised; NULL when the pool has none.
CPtrList* NewPtrList(ULONG tag);
// Empties a list whose elements are counted references (IUnknown), releasing each one; NULL elements are skipped.
void ReleasePtrListReferences(CPtrList* list);
