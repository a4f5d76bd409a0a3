// A stand-in import module: Module_ShowWindow records the language, calls the callbacks it
// is given with a fixed script and records each result. Built as the configuration import
// (VEXA_TEST_CONFIGURATION_MODULE: CheckPorts, AddEthConnection) or the notes import
// (SetConnectionInfo; procB must be null).
#include "tests/plugins/plugin_log.h"

#include <string>

using vexa::test_plugins::Record;
using vexa::test_plugins::Utf8;

extern "C" {

__attribute__((visibility("default"))) int32_t Module_ShowWindow(const TVexaChar16* language,
                                                                 TVexaProc procA, TVexaProc procB) {
    Record("Module_ShowWindow " + Utf8(language));
#ifdef VEXA_TEST_CONFIGURATION_MODULE
    const auto checkPorts = reinterpret_cast<TVexaCheckPorts>(procA);
    const auto addEthConnection = reinterpret_cast<TVexaAddEthConnection>(procB);
    if (!checkPorts || !addEthConnection) {
        Record("missing callback");
        return 0;
    }
    Record("CheckPorts 20000 30000 -> " + std::to_string(checkPorts(20000, 30000)));
    Record("AddEthConnection 20000 30000 -> " +
           std::to_string(addEthConnection(20000, 30000, u"Котельная №1")));
    Record("CheckPorts 20000 0 -> " + std::to_string(checkPorts(20000, 0)));
    Record("AddEthConnection 20001 0 null -> " +
           std::to_string(addEthConnection(20001, 0, nullptr)));
#else
    const auto setConnectionInfo = reinterpret_cast<TVexaSetConnectionInfo>(procA);
    if (!setConnectionInfo) {
        Record("missing callback");
        return 0;
    }
    Record(std::string("procB ") + (procB ? "set" : "null"));
    Record("SetConnectionInfo 12345678 -> " +
           std::to_string(setConnectionInfo(u"Описание", u"Заметка", 0x12345678)));
    Record("SetConnectionInfo 87654321 -> " +
           std::to_string(setConnectionInfo(u"x", u"y", 0x87654321)));
#endif
    return 1;
}

} // extern "C"
