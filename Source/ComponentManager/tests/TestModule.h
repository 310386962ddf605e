// A built-in module of fake components for the component manager's tests: one class of each
// kind and factory form, a restricted class, a failing and an unbuilt one, and a class id listed
// twice with different factories. Every fake answers ITestProbe, which names the class whose
// factory made it.
#pragma once

#include <cstdint>
#include <vector>

#include "ComponentContracts.h"
#include "ComponentFactory.h"
#include "ComponentManager.h"

inline constexpr uint32_t CLSID_TEST_SOURCE = 0x01000901;
inline constexpr uint32_t CLSID_TEST_FILTER = 0x02000902;
inline constexpr uint32_t CLSID_TEST_ACTOR = 0x04000903;
inline constexpr uint32_t CLSID_TEST_ENHANCER = 0x08000904;
inline constexpr uint32_t CLSID_TEST_SINGLETON = 0x00000905;
inline constexpr uint32_t CLSID_TEST_PER_CONTEXT = 0x00000906;
inline constexpr uint32_t CLSID_TEST_RESTRICTED = 0x80000907;
inline constexpr uint32_t CLSID_TEST_FAILING = 0x00000908;
inline constexpr uint32_t CLSID_TEST_NOT_BUILT = 0x00000909;
// Rows 9 and 10 of the table; the second has another factory and must never run.
inline constexpr uint32_t CLSID_TEST_TWICE = 0x0000090A;
// In the table but in no test configuration.
inline constexpr uint32_t CLSID_TEST_UNLISTED = 0x0000090B;

inline constexpr uint32_t IID_TEST_PROBE = 0x7E571001;

class ITestProbe : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_TEST_PROBE;
    // The class id of the row whose factory made the object.
    virtual uint32_t MadeAs() = 0;

protected:
    ~ITestProbe() = default;
};

// What the filter's Initialize answers and what CanUnloadNow says.
extern STATUS g_TestFilterInitializeStatus;
extern bool g_TestModuleCanUnload;

// The module under the agent's service name, so configurations name it "tavrin-sensor".
extern const BuiltInModule g_TestModule;

// Every class of the table but CLSID_TEST_UNLISTED.
std::vector<uint32_t> ListedTestClasses();
