// A real bus for a benchmark's whole run, built from a source over a module of the benchmark's
// classes, and the records it throws: PopulateEvent records (made by their class factory) carrying
// eight u64 values in fields 1 to 8.
#pragma once

#include "ComponentFactory.h"
#include "EventTestSupport.h"
#include "IEvent.h"
#include "PopulateEvent.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "RecordFloor.h"

// A record of the event on the real bus, filled from the fields and completed; null on failure.
inline IEvent *PopulatedEvent(RealBus &real, uint32_t eventId, const FieldPair *fields)
{
    IEvent *event = nullptr;
    return QV_SUCCESS(MakePopulatedEvent(real.Context(), real.Bus(), eventId, fields, &event)) ? event
                                                                                               : nullptr;
}

template <const auto &Classes> class BenchBus {
public:
    explicit BenchBus(const Json &source)
    {
        InitializeCallbacks();
        m_Status = m_Real.Start(TestModule<Classes>());
        if (QV_SUCCESS(m_Status)) {
            m_Status = m_Real.Build(source);
        }
    }
    bool Ready() const { return QV_SUCCESS(m_Status); }
    IEventBus *Bus() { return m_Real.Bus(); }

    // A record of the event filled with the 8 values and completed; null on failure.
    IEvent *MakeEvent(uint32_t eventId, const FloorValues &values)
    {
        const uint64_t *v = values.Field;
        auto fields =
            EventFields(1, &v[0], 2, &v[1], 3, &v[2], 4, &v[3], 5, &v[4], 6, &v[5], 7, &v[6], 8, &v[7]);
        return PopulatedEvent(m_Real, eventId, fields.data());
    }

private:
    RealBus m_Real;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
};
