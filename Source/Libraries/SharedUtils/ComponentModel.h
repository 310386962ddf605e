// The component model: every agent component is a reference-counted object (ObjectBase) made by
// 32-bit class id through the component manager and reached only through numbered interfaces.
// A configuration's list of classes becomes a ComponentContext, under which its objects are made;
// the context's address is the owner of every such object.
//
// Writing a component, the whole recipe:
//
//   1. Its ids, in rtl/ObjectIds.h: CLSID_KillProcessActor = 0x04000414 (kind 0x04, an actor),
//      and the id of any new interface it brings.
//   2. Its class. Implements<...> lists the interfaces it answers (QueryInterface answers those and
//      IObject, any other id 0xC00002B9; override QueryInterface to call FindInterface with
//      0xC00000BB where that is the class's answer). The one constructor argument is the owner:
//
//          class KillProcessActor : public Implements<IActor, IReceiveInterface> {
//          public:
//              explicit KillProcessActor(ComponentContext *owner) : ObjectBase(owner) {}
//              STATUS Initialize(); // optional: run by every factory form but the plain one
//              STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
//              STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;
//          };
//
//   3. Its factory form (ComponentFactory.h): PlainFactory<T> (a new instance per request),
//      InitializingFactory<T> (a new instance with Initialize run), SingletonFactory<T> (one per
//      process), PerContextFactory<T> (one per ComponentContext).
//   4. Its row in the program's class table (ComponentManager/EcbClassTable.cpp), in place of the
//      NotBuiltFactory it had, with its library added to that folder's dependencies:
//
//          {CLSID_KillProcessActor, 0, PlainFactory<KillProcessActor>},
//
// Other components then make it with HostServices::CreateInstance(context, class id, interface
// id, &pointer) and drop it with Release; configuration and pushed interfaces reach it through the
// contracts of ComponentContracts.h.
#pragma once

#include <cstdint>
#include <span>

#include "ObjectBase.h"
#include "ObjectIds.h"
#include "Status.h"

// One configuration's class registry, made and freed by the component manager; opaque to
// components, which only pass it on.
struct ComponentContext;

// The component manager's creation token: whoever holds it may create restricted classes.
typedef const void *ComponentToken;

// Makes one object owned by the context; on success *object holds its IObject with one reference,
// otherwise null.
typedef STATUS (*ComponentFactory)(ComponentContext *owner, IObject **object);

struct ClassTableRow {
    uint32_t ClassId;
    uint32_t Reserved; // 0
    ComponentFactory Factory;
};

// A module's classes, in the order that gives each its index.
using ClassTable = std::span<const ClassTableRow>;

// The factory of a class listed before its component exists: 0xC0000002.
STATUS NotBuiltFactory(ComponentContext *owner, IObject **object);

// A module's creation entry over its class table: runs the factory of the row at classIndex with
// the owner and hands out the requested interface of the new object (the factory's reference is
// dropped, so the caller holds exactly the one that QueryInterface took). Every failure is logged
// and leaves *object null.
STATUS CreateClassInstance(ClassTable table, ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                           void **object);
