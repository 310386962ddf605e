// StorageManager::Record: one record of a collection, which may hold sub-collections (a part of
// StorageObjects.h).
#pragma once

namespace StorageManager {

class Record final : public Implements<IRecord> {
public:
    Record(Collection *collection, STM_HANDLE handle);
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS Read(RecordDescriptor *descriptor) override;
    STATUS Write(RecordDescriptor *descriptor) override;
    STATUS Delete() override;
    STATUS OpenCollection(const GUID *collection, ICollection **result) override;
    // Writes every attribute of a new record, the index included.
    STATUS Insert(RecordDescriptor *descriptor);
    STM_HANDLE Handle() const { return m_Handle; }

    // Record objects come from a cache of blocks, so finding and reading a record allocates
    // nothing once the cache is warm.
    static void *operator new(size_t size) noexcept;
    static void operator delete(void *block) noexcept;

private:
    ~Record() override;
    STATUS WriteInternal(bool insert, RecordDescriptor *descriptor);
    STATUS ReadAttributeFromObject(PCUNICODE_STRING name, RecordDescriptorEntry *entry);

    StorageObjectCount m_Count;
    Collection *m_Collection; // referenced
    RecordDefinition *m_Definition;
    STM_HANDLE m_Handle;
};

} // namespace StorageManager
