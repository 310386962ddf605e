#include "ObjectBase.h"

#include "ObjectLifetime.h"

ObjectBase::ObjectBase(void *owner) : m_Owner(owner), m_RefCount(1)
{
    ObjectLifetimeBegin(owner);
}

ObjectBase::~ObjectBase()
{
    ObjectLifetimeEnd(m_Owner);
}

LONG ObjectBase::AddRef()
{
    return m_RefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

LONG ObjectBase::Release()
{
    LONG count = m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        delete this;
    }
    return count;
}

LONG ObjectBase::GetRefCount()
{
    return m_RefCount.load(std::memory_order_relaxed);
}

void *ObjectBase::GetOwner()
{
    return m_Owner;
}

IObject *ReferenceInterface(IObject *object)
{
    object->AddRef();
    return object;
}
