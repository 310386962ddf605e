// The string format enhancer (class 0x080003F2): builds one text field of an event from up to ten
// of its other fields, a configured prefix, then each input converted to text (decimal,
// hexadecimal, a character, a string, a pointer, an IP address) within its widths and followed by
// its configured text. It keeps only its configuration block, which lives as long as its bus, and
// works in its own buffers, so dispatch threads may run it at once. A failure leaves the output
// field empty, with one line.
#pragma once

#include "ComponentContracts.h"
#include "IEventBus.h"
#include "StringFormatter.h"

class StringFormatEnhancer : public Implements<IActor, IConfigurable2> {
public:
    explicit StringFormatEnhancer(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Checks the block and keeps it at once.
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    STATUS AbortSetConfiguration() override;

protected:
    ~StringFormatEnhancer() override = default;

private:
    // Builds the text into output (a buffer of the size counted, or a block of the pool it takes
    // for a longer text); false with the failure logged.
    bool Format(IEvent *event, UNICODE_STRING *output, WCHAR *local, size_t localBytes, void **allocated);

    const StringFormatConfig *m_Config = nullptr;
};
