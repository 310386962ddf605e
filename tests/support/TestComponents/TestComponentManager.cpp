/*
 * Publishes itself on construction and withdraws on destruction, and in between turns class ids
 * into objects through the registered factories. One mutex guards both the factories and the
 * request counts.
 */
#include "TestComponentManager.h"

#include "HostServices.h"

TestComponentManager::TestComponentManager()
{
    PublishComponentManager(this);
}

TestComponentManager::~TestComponentManager()
{
    WithdrawComponentManager(this);
}

void TestComponentManager::Register(uint32_t classId, Factory factory)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Factories[classId] = std::move(factory);
}

size_t TestComponentManager::Requests(uint32_t classId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests[classId];
}

STATUS TestComponentManager::CreateInstanceWithLicense(ComponentToken, ComponentContext *context,
                                                       uint32_t classId, uint32_t interfaceId, void **object)
{
    *object = nullptr;
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Counted before the lookup, so requests for unregistered classes count too.
        m_Requests[classId]++;
        auto found = m_Factories.find(classId);
        if (found == m_Factories.end()) {
            return STATUS_NOINTERFACE;
        }
        // The factory is copied out and called without the lock, so it may itself create
        // components through this manager without deadlock.
        factory = found->second;
    }
    IObject *created = nullptr;
    STATUS status = factory(context, &created);
    if (QV_FAILED(status)) {
        return status;
    }
    status = created->QueryInterface(interfaceId, object);
    // Drops the factory's reference; after a successful query the caller holds its own.
    created->Release();
    return status;
}

STATUS TestComponentManager::InitializeComponents(const ConfigRoot *, ComponentContext **context)
{
    *context = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

TestComponentManager::Factory TestComponentManager::Existing(IObject *instance)
{
    // Only the pointer is captured, without a reference, so the instance must outlive the
    // factory's use.
    return [instance](ComponentContext *, IObject **object) -> STATUS {
        instance->AddRef();
        *object = instance;
        return STATUS_SUCCESS;
    };
}
