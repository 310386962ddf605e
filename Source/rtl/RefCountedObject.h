// A small reference-counted object without interfaces, for data that several holders share.
// It counts among the live objects like every ObjectBase; the Release that drops the count to 0
// destroys it through its virtual destructor and returns its block to the pool.
#pragma once

#include <cstdint>

#include "ObjectLifetime.h"
#include "Pool.h"
#include "RtlTypes.h"

class RefCountedObject : public PoolAllocated {
public:
    LONG AddRef();
    LONG Release();
    LONG GetRefCount() const;
    void *GetOwner() const;

    RefCountedObject(const RefCountedObject &) = delete;
    RefCountedObject &operator=(const RefCountedObject &) = delete;

protected:
    explicit RefCountedObject(void *owner = nullptr);
    virtual ~RefCountedObject();

private:
    ObjectLifetime m_Lifetime;
};
