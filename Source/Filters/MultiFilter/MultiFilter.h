// The multi-filter (class 0x2000412): obtains up to nine values (event fields, constants,
// situational-model and correlator queries, a DFA of its block or of a channel file) and passes the
// event when one of its nineteen operations holds for them (existence, comparison, length,
// substring, prefix and suffix, time span, masked equality, DFA match), or, with its negate flag,
// when the operation succeeds and does not hold. A value or operation that fails never passes.
// A filter whose DFA comes from a channel registers for that channel and swaps in each new pattern
// set under its lock, so an evaluation sees the whole old set or the whole new one.
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "ConfigBlockCheck.h"
#include "IChannelNotification.h"
#include "IEventBus.h"
#include "ISituationalModelQuery.h"
#include "MultiFilterConfig.h"
#include "QvRwLock.h"

// A pattern set from a channel file: the private copy of the file, and the DFA within it with the
// bytes from it to the copy's end.
struct MfPatternSet {
    uint8_t *File = nullptr;
    const DfaHeader *Dfa = nullptr;
    uint32_t DfaSize = 0;
};

// Copies the file and makes its pattern set: at least the 28 header bytes, content format 3 or 5,
// the string DFA set fixed up and its DFA (version 5, 4 or 3, best first) validated. A refused file
// gives 0xE0000002 (0xC000009A when the copy cannot be allocated) and no set.
STATUS MfLoadPatternSet(const void *data, size_t size, MfPatternSet *set);
void MfFreePatternSet(MfPatternSet *set);

// The block's checks as PrepareSetConfiguration runs them, without registering anything: header,
// size, sources and the operation's rules, every record inside the environment's blob.
STATUS CheckMultiFilterConfig(const void *config, size_t size, const BlockCheckEnvironment &environment);

class MultiFilter : public Implements<IFilter, IReceiveInterface, IConfigurable2, IChannelFileConsumer> {
public:
    explicit MultiFilter(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    STATUS AbortSetConfiguration() override;
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;
    uint8_t Evaluate(DispatchContext *dispatch, IEvent *event) override;
    STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) override;
    STATUS ChannelUpToDate(IEventBus *, uint32_t, uint32_t) override { return STATUS_SUCCESS; }

protected:
    ~MultiFilter() override;

private:
    STATUS RegisterChannel(ComponentContext *context, uint32_t channel);
    void UnregisterChannel();

    const MfConfig *m_Config = nullptr;
    ISituationalModelQuery *m_Model = nullptr;
    // With a channel source only.
    bool m_HasLock = false;
    QvRwLock m_Lock{};
    IChannelNotificationReg *m_Registry = nullptr;
    ChannelRegistration *m_Registration = nullptr;
    MfPatternSet m_Patterns;
};

// The class factory; 0xC000009A when the filter cannot be allocated.
STATUS MultiFilterFactory(ComponentContext *owner, IObject **object);
