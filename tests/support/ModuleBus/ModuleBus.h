// A real event bus for component tests: the test names its classes (class-table rows, the event
// bus's own row is added) and a configuration source; the source is compiled by configc, a real
// component manager makes the components it names under a new context, and the bus is built and
// retired as the configuration manager does it. While it lives it is the current bus that the
// host services hand out, so components that look for the active bus find it.
//
// One at a time per process (the module's creation routine reads the live instance).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ComponentModel.h"
#include "ConfigSample.h"
#include "IComponentManager.h"
#include "IEvent.h"
#include "IEventBus.h"

class ModuleBus {
public:
    ModuleBus(std::vector<ClassTableRow> classes, const Json &source);
    ~ModuleBus();
    ModuleBus(const ModuleBus &) = delete;
    ModuleBus &operator=(const ModuleBus &) = delete;

    // Whether the bus was built; the failure's status otherwise.
    ::testing::AssertionResult Built() const;
    IEventBus *Bus() const { return m_Bus; }
    ComponentContext *Context() const { return m_Context; }
    // Starts the bus's event sources.
    STATUS Activate();
    // A component of the configuration's context, made through the component manager.
    template <class Interface> Interface *Create(uint32_t classId)
    {
        void *object = nullptr;
        if (QV_FAILED(m_Manager->CreateInstanceWithLicense(m_Token, m_Context, classId,
                                                           Interface::InterfaceId, &object))) {
            return nullptr;
        }
        return static_cast<Interface *>(object);
    }
    // A completed event record of the bus's manifest with the fields set; null (and a test failure)
    // when the record refuses them. The caller owns the reference.
    IEvent *NewEvent(uint32_t eventId, const FieldPair *fields);

private:
    static STATUS CreateModuleClass(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                    void **object);
    static STATUS CurrentBus(ComponentContext *context, uint32_t interfaceId, void **object);

    std::vector<ClassTableRow> m_Classes;
    std::unique_ptr<FixedUpCopy> m_Blob;
    IComponentManager *m_Manager = nullptr;
    ComponentToken m_Token = nullptr;
    ComponentContext *m_Context = nullptr;
    IEventBusPrivate *m_Private = nullptr;
    IEventBus *m_Bus = nullptr;
    bool m_Activated = false;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
};
