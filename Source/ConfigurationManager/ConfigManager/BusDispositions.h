// One bus's source of field dispositions for the Uid service: the UID-disposition table, attached
// to the service while the bus is built and detached when it retires.
#pragma once

#include <span>

#include "ConfigurationManager.h"
#include "Pool.h"
#include "UidSeams.h"

class BusDispositions final : public UidDispositionSource, public PoolAllocated {
public:
    explicit BusDispositions(std::span<const UidDispositionRow> rows) : m_Rows(rows) {}
    ~BusDispositions() = default;

    STATUS GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags) override;

private:
    std::span<const UidDispositionRow> m_Rows;
};
