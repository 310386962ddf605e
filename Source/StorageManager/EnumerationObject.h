// StorageManager::Enumeration: every record of a collection, partition after partition (a part of
// StorageObjects.h).
#pragma once

namespace StorageManager {

class Enumeration final : public Implements<IEnumeration> {
public:
    explicit Enumeration(Collection *collection);
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS First(IRecord **record) override;
    STATUS Next(IRecord **record) override;

private:
    ~Enumeration() override;
    STATUS FindFirstRecord(IRecord **record);
    STATUS MoveToNextPartition();
    STATUS OpenProviderEnumeration();

    StorageObjectCount m_Count;
    Collection *m_Collection; // referenced
    const STM_CALLBACKS *m_Stm;
    STM_HANDLE m_Enumeration = nullptr;
    STM_HANDLE m_Partition = nullptr;
    RecordLocation m_Location;
    bool m_Started = false;
    bool m_Ended = false;
};

} // namespace StorageManager
