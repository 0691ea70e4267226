// What the run leaves behind on each way out, seen through the calls a fake module receives: the
// session closed, logged out only where the run logs out, the module finalised last.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/sign_pdf/testing.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

// The calls of the run (the probe's load of the module is the run's one load), leaving out the
// object searches and attribute reads.
std::string run_calls(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("Find") && line != "GetAttributeValue" && line != "GetSlotList" &&
            line != "GetFunctionList")
            out += line + "\n";
    return out;
}

TEST(SignPdfRunRelease, EveryWayOutClosesTheSessionAndFinalisesTheModule) {
    struct Case {
        std::string behaviour;
        std::string error;
        std::string calls;
    };
    // The fake module's objects carry no CKA_VALUE, so no certificate of a slot ever matches.
    const std::string no_match_slot =
        "GetTokenInfo\nOpenSession\nGetTokenInfo\nLogin 1234\nLogout\nCloseSession\n";
    const std::vector<Case> cases = {
        {"slots 2", "Certificado com esse serial não encontrado.",
         "Initialize\n" + no_match_slot + no_match_slot + "Finalize\n"},
        // A token the module cannot describe is still tried: the session tells what is wrong.
        {"fail GetTokenInfo 0x30", "Certificado com esse serial não encontrado.",
         "Initialize\n" + no_match_slot + "Finalize\n"},
        {"fail OpenSession 0xE0", "Function::OpenSession: PKCS11 error: ",
         "Initialize\nGetTokenInfo\nOpenSession\nFinalize\n"},
        {"slots 2\nfail Login 0xA0", "Function::Login: PKCS11 error: ",
         "Initialize\nGetTokenInfo\nOpenSession\nGetTokenInfo\nLogin "
         "1234\nCloseSession\nFinalize\n"},
        {"fail FindObjectsFinal 0x5", "Function::FindObjectsFinal: PKCS11 error: ",
         "Initialize\nGetTokenInfo\nOpenSession\nGetTokenInfo\nLogin "
         "1234\nCloseSession\nFinalize\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempDir dir;
        ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
        FakeModule module(dir / "fake.so", c.behaviour);
        fs::create_directories(dir / "agente-pki");
        write_text(settings::settings_file_path(),
                   "pkcs11_module = " + module.path + "\ntoken_pin = 1234\n");
        ::chmod(settings::settings_file_path().c_str(), 0600);
        testing::reset_token_pin_setting();

        Result<std::string> result;
        {
            agente::testing::pdf::StderrCapture quiet;
            result = sign_pdf_with_token(
                "01", agente::testing::pdf::base64(agente::testing::pdf::simple_pdf()));
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        EXPECT_EQ(run_calls(module.calls()), c.calls) << module.calls();
        EXPECT_FALSE(is_loaded(module.path));
    }
    testing::reset_token_pin_setting();
}

}  // namespace
}  // namespace agente
