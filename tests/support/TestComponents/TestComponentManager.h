// A component manager for tests: publishes itself as the process's manager for its lifetime and
// makes the classes a test registers (with the class table's factory forms, or stand-ins), so
// code that creates components by class id runs against real or stand-in classes of the test's
// choice.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "ComponentFactory.h"
#include "IComponentManager.h"

class TestComponentManager : public Implements<IComponentManager> {
public:
    using Factory = std::function<STATUS(ComponentContext *owner, IObject **object)>;

    // Published at once; the test holds the creation reference and releases it at the end.
    TestComponentManager();
    void Register(uint32_t classId, Factory factory);
    // How many instances of the class were asked for.
    size_t Requests(uint32_t classId);

    STATUS CreateInstanceWithLicense(ComponentToken token, ComponentContext *context, uint32_t classId,
                                     uint32_t interfaceId, void **object) override;
    // Tests make no contexts from configurations.
    STATUS InitializeComponents(const ConfigRoot *, ComponentContext **context) override;
    void UninitializeComponents(ComponentContext *) override {}

    // Hands out one existing object with a new reference.
    static Factory Existing(IObject *instance);

protected:
    ~TestComponentManager() override;

private:
    std::mutex m_Mutex;
    std::map<uint32_t, Factory> m_Factories;
    std::map<uint32_t, size_t> m_Requests;
};
