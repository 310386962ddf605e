// StorageManager::Enumeration: the records of a collection in name order, or those of one index
// value. From First or FindByIndex until it is destroyed it holds its collection's lock shared
// (a part of StorageObjects.h).
#pragma once

namespace StorageManager {

class Enumeration final : public Implements<IEnumeration> {
public:
    explicit Enumeration(Collection *collection);
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS First(IRecord **record) override;
    STATUS Next(IRecord **record) override;
    STATUS FindByIndex(const RecordDescriptorEntry *index, IRecord **record) override;
    STATUS NextByIndex(IRecord **record) override;

private:
    ~Enumeration() override;
    void HoldLock();
    // Gives the lock back and closes the provider enumeration after a failed start.
    STATUS Abandon(STATUS status);
    STATUS OpenProviderEnumeration(PCUNICODE_STRING index);
    // The record object of a record the provider found.
    STATUS MakeRecord(STM_HANDLE handle, IRecord **record);

    StorageObjectCount m_Count;
    bool m_LockHeld = false;
    Collection *m_Collection; // referenced
    RecordDefinition *m_Definition;
    const STM_CALLBACKS *m_Stm;
    STM_HANDLE m_Enumeration = nullptr;
    STM_HANDLE m_CollectionHandle;
};

} // namespace StorageManager
