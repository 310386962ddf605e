/*
 * Forwards reference counting to the ObjectLifetime member and deletes the object when Release
 * takes the count to 0.
 */
#include "RefCountedObject.h"

RefCountedObject::RefCountedObject(void *owner) : m_Lifetime(owner, ReleaseOrder::CountThenHook) {}

RefCountedObject::~RefCountedObject() = default;

LONG RefCountedObject::AddRef()
{
    return m_Lifetime.AddRef();
}

LONG RefCountedObject::Release()
{
    LONG count = m_Lifetime.Release();
    if (count == 0) {
        delete this;
    }
    // A local copy, since the object may be gone by now.
    return count;
}

LONG RefCountedObject::GetRefCount() const
{
    return m_Lifetime.GetRefCount();
}

void *RefCountedObject::GetOwner() const
{
    return m_Lifetime.GetOwner();
}
