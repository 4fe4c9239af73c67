/*
 * Implements the pointer list. Every insert allocates one non-paged node holding the caller's
 * pointer, every removal unlinks and frees it, and m_Count tracks the linked nodes. Positions are
 * node pointers, so a position stays usable until RemoveAt or RemoveHead frees its node. Head and
 * tail are null together on an empty list. The interlocked count does not make the links
 * themselves thread-safe.
 */
#include "core/ptr_list.h"

#include "platform/com.h"

CPtrListNode* CPtrList::NewNode(PVOID data)
{
    auto* node = static_cast<CPtrListNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CPtrListNode), PTR_LIST_TAG));
    if (node != nullptr) {
        node->next = nullptr;
        node->prev = nullptr;
        node->data = data;
    }
    return node;
}

void CPtrList::Init()
{
    m_pHead = nullptr;
    m_pTail = nullptr;
    m_Count = 0;
}

POSITION CPtrList::AddTail(PVOID data)
{
    // On pool failure the list stays unchanged and NULL is returned, so callers must check the
    // position.
    CPtrListNode* node = NewNode(data);
    if (node == nullptr) {
        return nullptr;
    }
    node->prev = m_pTail;
    if (m_pTail != nullptr) {
        m_pTail->next = node;
    } else {
        m_pHead = node;
    }
    m_pTail = node;
    InterlockedIncrement(&m_Count);
    return node;
}

POSITION CPtrList::AddHead(PVOID data)
{
    CPtrListNode* node = NewNode(data);
    if (node == nullptr) {
        return nullptr;
    }
    node->next = m_pHead;
    if (m_pHead != nullptr) {
        m_pHead->prev = node;
    } else {
        m_pTail = node;
    }
    m_pHead = node;
    InterlockedIncrement(&m_Count);
    return node;
}

POSITION CPtrList::InsertBefore(POSITION position, PVOID data)
{
    // A null position or the head inserts at the front, so position->prev below is never null.
    if (position == nullptr || position == m_pHead) {
        return AddHead(data);
    }
    CPtrListNode* node = NewNode(data);
    if (node == nullptr) {
        return nullptr;
    }
    CPtrListNode* before = position->prev;
    node->prev = before;
    node->next = position;
    before->next = node;
    position->prev = node;
    InterlockedIncrement(&m_Count);
    return node;
}

BOOLEAN CPtrList::GetAt(LONG index, PVOID* data) const
{
    // Index is zero-based: with 3 nodes, index 2 walks two links to the tail and index 3 fails.
    // The null check covers a count out of step with the links.
    if (index < 0 || index >= m_Count) {
        return FALSE;
    }
    CPtrListNode* node = m_pHead;
    for (LONG i = 0; i < index && node != nullptr; ++i) {
        node = node->next;
    }
    if (node == nullptr) {
        return FALSE;
    }
    *data = node->data;
    return TRUE;
}

BOOLEAN CPtrList::GetNext(POSITION* position, PVOID* data) const
{
    // Hands out the element at *position and advances it. After the tail, *position becomes NULL
    // and the next call returns FALSE.
    if (position == nullptr || *position == nullptr) {
        return FALSE;
    }
    *data = (*position)->data;
    *position = (*position)->next;
    return TRUE;
}

BOOLEAN CPtrList::Peek(const CPtrListNode* node, PVOID* data)
{
    if (data == nullptr) {
        return FALSE;
    }
    *data = node != nullptr ? node->data : nullptr;
    return node != nullptr ? TRUE : FALSE;
}

BOOLEAN CPtrList::PeekHead(PVOID* data) const { return Peek(m_pHead, data); }

BOOLEAN CPtrList::PeekTail(PVOID* data) const { return Peek(m_pTail, data); }

BOOLEAN CPtrList::RemoveHead(PVOID* data)
{
    if (data == nullptr || m_pHead == nullptr) {
        return FALSE;
    }
    CPtrListNode* node = m_pHead;
    *data = node->data;
    // RemoveAt relinks the neighbours and frees the node; the element pointer itself is not
    // released or freed.
    RemoveAt(node);
    return TRUE;
}

void CPtrList::RemoveAt(POSITION position)
{
    if (position == nullptr) {
        return;
    }
    if (position->prev != nullptr) {
        position->prev->next = position->next;
    } else {
        m_pHead = position->next;
    }
    if (position->next != nullptr) {
        position->next->prev = position->prev;
    } else {
        m_pTail = position->prev;
    }
    // The position is invalid after this, but GetNext has already advanced past a node before the
    // caller removes it.
    ExFreePoolWithTag(position, PTR_LIST_TAG);
    InterlockedDecrement(&m_Count);
}

CPtrList* NewPtrList(ULONG tag)
{
    // Only the list head is allocated with the owner's tag; nodes are allocated later by the
    // insert methods with PTR_LIST_TAG.
    auto* list = static_cast<CPtrList*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CPtrList), tag));
    if (list != nullptr) {
        list->Init();
    }
    return list;
}

void ReleasePtrListReferences(CPtrList* list)
{
    PVOID data = nullptr;
    // RemoveHead frees each node before its element is released, so the list is empty on return
    // while the list head itself stays allocated.
    while (list != nullptr && list->RemoveHead(&data)) {
        if (data != nullptr) {
            static_cast<IUnknown*>(data)->Release();
        }
    }
}
