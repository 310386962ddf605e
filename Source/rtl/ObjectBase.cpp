/*
 * Forwards reference counting to m_Lifetime and destroys the object when its last reference goes.
 */
#include "ObjectBase.h"

ObjectBase::ObjectBase(void *owner) : m_Lifetime(owner, ReleaseOrder::HookThenCount) {}

ObjectBase::~ObjectBase() = default;

LONG ObjectBase::AddRef()
{
    return m_Lifetime.AddRef();
}

bool ObjectBase::TryAddRef()
{
    return m_Lifetime.TryAddRef();
}

LONG ObjectBase::Release()
{
    LONG count = m_Lifetime.Release();
    if (count == 0) {
        delete this;
    }
    // The count comes from a local because the object, m_Lifetime included, may be gone by now.
    return count;
}

LONG ObjectBase::GetRefCount()
{
    return m_Lifetime.GetRefCount();
}

void *ObjectBase::GetOwner()
{
    return m_Lifetime.GetOwner();
}

IObject *ReferenceInterface(IObject *object)
{
    object->AddRef();
    return object;
}
