#include "RefCountedObject.h"

#include "ObjectLifetime.h"

RefCountedObject::RefCountedObject(void *owner) : m_Owner(owner), m_RefCount(1)
{
    ObjectLifetimeBegin(owner);
}

RefCountedObject::~RefCountedObject()
{
    ObjectLifetimeEnd(m_Owner);
}

LONG RefCountedObject::AddRef()
{
    return m_RefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

LONG RefCountedObject::Release()
{
    LONG count = m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        delete this;
    }
    return count;
}

LONG RefCountedObject::GetRefCount() const
{
    return m_RefCount.load(std::memory_order_relaxed);
}

void *RefCountedObject::GetOwner() const
{
    return m_Owner;
}
