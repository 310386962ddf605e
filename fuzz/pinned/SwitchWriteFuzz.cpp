// A sequence of writes to the pinned module's switches, as anyone holding them open could
// make them, with the fake kernel failing steps on request. Input: records of one control
// byte (bit 0: `pinned` rather than `enable`; bits 1-3: the fault to inject; bits 4-7: the
// write's length) followed by that many bytes. After every write the binding must be
// whole or absent, never half: state 0 or 3, with exactly the references that go with it.
#include <cstdint>
#include <cstdlib>

#include "fake_kernel.h"
#include "km_env_user.h"
#include "km_proc_switch.h"
#include "pinned_binding.h"
#include "pinned_switches.h"

namespace {
void Inject(FakeKernel &kernel, unsigned fault)
{
    kernel.Heal();
    switch (fault) {
    case 1:
        kernel.ServiceableLoaded = false;
        break;
    case 2:
        kernel.MissingNames = {"veldmark_probe_sys_exit"};
        break;
    case 3:
        kernel.BuildNumber = 9402;
        break;
    case 4:
        kernel.RegisterProbesResult = -ENOMEM;
        break;
    case 5:
        kernel.EnableWalkResult = -EINVAL;
        break;
    case 6:
        kernel.NetworkContainLoaded = false;
        break;
    case 7:
        kernel.SelfReferenceFails = true;
        break;
    default:
        break;
    }
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FakeKernel kernel;
    KmEnvUser_SetLogSink([](int, const char *, void *) {}, nullptr);
    kernel.Heal();
    Check(PinnedBinding_Init(&FakeKernel::BindOps) == 0);
    Check(PinnedSwitches_Init(&FakeKernel::SelfOps) == 0);

    size_t at = 0;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t length = control >> 4;
        const size_t available = size - at < length ? size - at : length;
        Inject(kernel, (control >> 1) & 7);
        const char *text = reinterpret_cast<const char *>(data + at);
        ssize_t result = (control & 1) ? PinnedSwitches_WritePinned(text, available)
                                       : PinnedSwitches_WriteEnable(text, available);
        at += available;

        Check(result == ssize_t(available) || result < 0);
        const int state = serviceable_symbols_presence();
        Check(state == KM_SWITCH_OFF || state == KM_SWITCH_ON);
        Check(kernel.ServiceableReferences.load() == (state == KM_SWITCH_ON));
        Check(kernel.ProbesRegistered == (state == KM_SWITCH_ON));
        Check(kernel.NetworkContainReferences.load() <= (state == KM_SWITCH_ON));
        Check(kernel.SelfReferences == PinnedSwitches_ReadPinned());
    }

    kernel.Heal();
    PinnedSwitches_Exit();
    PinnedBinding_Exit();
    Check(kernel.ServiceableReferences.load() == 0 && kernel.NetworkContainReferences.load() == 0);
    Check(kernel.SelfReferences == 0);
    return 0;
}
