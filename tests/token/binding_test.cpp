// The PKCS#11 binding against a fake module whose answers each test sets: error texts, NULL
// entries, a token removed between calls, and modules released on every path.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <vector>

#include "assinatura/token/pkcs11_error.hpp"
#include "assinatura/token/sign_digest_on_token.hpp"
#include "assinatura/token/token_operations.hpp"
#include "platform/testing.hpp"  // off Windows only
#include "platform/windows.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

// The full text expected for CKR_PIN_INCORRECT. Both the error-text test and the failure table use
// it, so a change of wording must match in both.
const std::string PIN_INCORRECT =
    "The specified PIN is incorrect, i.e., does not match the PIN stored on the token.  More "
    "generally-- when authentication to the token involves something other than a PIN-- the "
    "attempt to authenticate the user has failed.";

// Each case fixes the exact text for one return value. Known codes get their description,
// CKR_VENDOR_DEFINED and 0xFFFFFFFF both print that constant's name, and a value with no
// description prints as "Unknown error code:" with eight upper-case hex digits, so 0x4 becomes
// 0x00000004.
TEST(Pkcs11ErrorText, DescribesKnownVendorAndUnknownValues) {
    struct Case {
        CK_RV rv;
        std::string text;
    } cases[] = {
        {CKR_PIN_INCORRECT, "Function::Login: PKCS11 error: " + PIN_INCORRECT},
        {CKR_OK, "Function::Login: PKCS11 error: The function executed successfully."},
        {0x1B,
         "Function::Login: PKCS11 error:  This value can only be returned by C_CopyObject, "
         "C_SetAttributeValue and C_DestroyObject. It denotes that the action may not be "
         "taken, either because of underlying policy restrictions on the token, or because "
         "the object has the the relevant CKA_COPYABLE, CKA_MODIFIABLE or CKA_DESTROYABLE "
         "policy attribute set to CK_FALSE."},
        {CKR_VENDOR_DEFINED, "Function::Login: PKCS11 error: CKR_VENDOR_DEFINED"},
        {0xFFFFFFFF, "Function::Login: PKCS11 error: CKR_VENDOR_DEFINED"},
        {0x4, "Function::Login: PKCS11 error: Unknown error code: 0x00000004"},
        {0x7ABCDEF0, "Function::Login: PKCS11 error: Unknown error code: 0x7ABCDEF0"},
    };
    // The function name is prefixed with "Function::", and streaming c.rv names the failing value
    // when a case fails.
    for (const auto& c : cases) EXPECT_EQ(pkcs11_error_text("Login", c.rv), c.text) << c.rv;
    // 81 is the length of the first sentence of the description, so only that prefix is compared
    // here.
    EXPECT_EQ(describe_return_value(CKR_PIN_INCORRECT).substr(0, 81),
              "The specified PIN is incorrect, i.e., does not match the PIN stored on the token.");
}

class FakeModuleTest : public ::testing::Test {
  protected:
    // One certificate is made before the suite's first test and shared by every test.
    static void SetUpTestSuite() { certificate = self_signed_certificate("Fake"); }
    static inline std::vector<std::uint8_t> certificate;

    // dir is declared before config, so the folder exists when SETTINGS_HOME is pointed at it. It
    // is removed only after config has put the variable back.
    TempDir dir;
    ScopedEnv config{SETTINGS_HOME, dir.path().string()};
};

// Runs a whole signing flow on a module and returns the first failure text (or "ok").
std::string run_flow(const std::string& path, std::span<const std::uint8_t> certificate) {
    // Each step runs only if the one before it succeeded, and the first error text is returned
    // unchanged, so a failure case can name the exact call that broke. Every return path destroys
    // the session and module objects, and the tests then check with is_loaded that the library is
    // gone.
    auto module = load_token_module(path);
    if (!module) return module.error();
    auto slots = list_token_slots(**module);
    if (!slots) return slots.error();
    // An empty slot list is not an error from the binding, so it gets its own text here.
    if (slots->empty()) return "no slot";
    auto session = open_token_session(*module, slots->front());
    if (!session) return session.error();
    // The PIN "1234" shows up in the fake's call log as "Login 1234".
    if (auto r = login_token_user(*session, "1234"); !r) return r.error();
    auto keys = find_token_objects(*session, CKO_PRIVATE_KEY);
    if (!keys) return keys.error();
    const CK_ATTRIBUTE_TYPE types[] = {CKA_ID, CKA_VALUE};
    // Reads CKA_ID and CKA_VALUE of the first key found; at() throws if the search found none.
    auto values = read_object_attributes(*session, keys->at(0), types);
    if (!values) return values.error();
    std::uint8_t digest[32] = {};
    // Signing errors come back prefixed with "Erro ao assinar: ", unlike the other steps, as the
    // SignInit and Sign cases of the table show.
    auto signed_ = sign_digest_on_token(digest, certificate, *session, 1);
    if (!signed_) return signed_.error();
    if (auto r = logout_token_user(*session); !r) return r.error();
    return "ok";
}

// Each behaviour line makes one entry either fail with a return value or be NULL. The expected
// texts show that the binding names the failing function, and that it reports a NULL entry instead
// of calling it.
TEST_F(FakeModuleTest, EveryFailureGivesItsTextAndReleasesTheModule) {
    const std::string device_error =
        "Some problem has occurred with the token and/or slot.  This error code can be returned "
        "by more than just the functions mentioned above; in particular, it is possible for "
        "C_GetSlotInfo to return CKR_DEVICE_ERROR.";
    struct Case {
        std::string behaviour;
        std::string text;
    } cases[] = {
        {"fail GetFunctionList 0x30", "Function::GetFunctionList: PKCS11 error: " + device_error},
        {"fail Initialize 0x80000001", "Function::Initialize: PKCS11 error: CKR_VENDOR_DEFINED"},
        {"null Initialize", "Calling a NULL function pointer"},
        {"fail GetSlotList 0x30", "Function::GetSlotList: PKCS11 error: " + device_error},
        {"null GetSlotList", "Calling a NULL function pointer"},
        {"fail OpenSession 0x30", "Function::OpenSession: PKCS11 error: " + device_error},
        {"null OpenSession", "Calling a NULL function pointer"},
        {"fail Login 0xA0", "Function::Login: PKCS11 error: " + PIN_INCORRECT},
        {"fail Login 0x4", "Function::Login: PKCS11 error: Unknown error code: 0x00000004"},
        {"null Login", "Calling a NULL function pointer"},
        {"fail FindObjectsInit 0x30", "Function::FindObjectsInit: PKCS11 error: " + device_error},
        {"fail FindObjects 0x30", "Function::FindObjects: PKCS11 error: " + device_error},
        {"null FindObjects", "Calling a NULL function pointer"},
        {"fail FindObjectsFinal 0x30", "Function::FindObjectsFinal: PKCS11 error: " + device_error},
        {"fail GetAttributeValue 0x30",
         "Function::GetAttributeValue: PKCS11 error: " + device_error},
        {"null GetAttributeValue", "Calling a NULL function pointer"},
        {"fail SignInit 0x30",
         "Erro ao assinar: Function::SignInit: PKCS11 error: " + device_error},
        {"fail Sign 0x30", "Erro ao assinar: Function::Sign: PKCS11 error: " + device_error},
        {"null SignInit", "Erro ao assinar: Calling a NULL function pointer"},
        {"fail Logout 0x30", "Function::Logout: PKCS11 error: " + device_error},
        // Releasing never depends on the entries that release.
        {"null CloseSession\nnull Finalize\nfail Sign 0x30",
         "Erro ao assinar: Function::Sign: PKCS11 error: " + device_error},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own file (fake0.so, fake1.so and so on), so no case loads a library
        // file an earlier case used.
        FakeModule fake(dir / ("fake" + std::to_string(n++) + ".so"), c.behaviour);
        EXPECT_EQ(run_flow(fake.path, certificate), c.text) << c.behaviour;
        // Whatever step failed, the library must no longer be loaded once run_flow has returned.
        EXPECT_FALSE(is_loaded(fake.path)) << c.behaviour;
        // A session that was opened is closed before the module is finalised.
        auto calls = fake.calls();
        // A session exists when the log shows OpenSession and the behaviour did not target
        // OpenSession itself, since a failing or NULL OpenSession opens none.
        bool session_opened = calls.find("OpenSession\n") != std::string::npos &&
                              c.behaviour.find("OpenSession") == std::string::npos;
        // Behaviours that contain a NULL entry skip the order check, because in the last case
        // CloseSession and Finalize are themselves NULL.
        if (session_opened && c.behaviour.find("null") == std::string::npos) {
            EXPECT_NE(calls.find("CloseSession\nFinalize\n"), std::string::npos) << calls;
        }
    }
}

// With one private key, the log fixes every call and its order. Logout comes before CloseSession
// and CloseSession before Finalize, and the log includes the repeated GetSlotList, FindObjects,
// GetAttributeValue and Sign calls the binding makes.
TEST_F(FakeModuleTest, FlowMakesTheCallsWithTheirArguments) {
    FakeModule fake(dir / "fake.so", "objects 1");
    EXPECT_EQ(run_flow(fake.path, certificate), "ok");
    EXPECT_EQ(fake.calls(),
              "GetFunctionList\nInitialize\nGetSlotList\nGetSlotList\nOpenSession\nLogin 1234\n"
              "FindObjectsInit\nFindObjects\nFindObjects\nFindObjectsFinal\n"
              "GetAttributeValue\nGetAttributeValue\nGetAttributeValue\n"
              "SignInit\nSign\nSign\nLogout\nCloseSession\nFinalize\n");
}

// A failing FindObjects must still be followed by FindObjectsFinal, so the search is ended on
// every path.
TEST_F(FakeModuleTest, FailedSearchIsStillEnded) {
    FakeModule fake(dir / "fake.so", "fail FindObjects 0x30");
    EXPECT_NE(run_flow(fake.path, certificate), "ok");
    EXPECT_NE(fake.calls().find("FindObjects\nFindObjectsFinal\n"), std::string::npos);
}

// The fake's first slot is 10 and its object handles start at 1000. Its 23 objects come back over
// several FindObjects batches, and the list must be complete and in order.
TEST_F(FakeModuleTest, SearchReturnsEveryHandleInOrderAcrossBatches) {
    FakeModule fake(dir / "fake.so", "objects 23");
    auto module = load_token_module(fake.path);
    ASSERT_TRUE(module) << module.error();
    auto session = open_token_session(*module, 10);
    ASSERT_TRUE(session) << session.error();
    auto handles = find_token_objects(*session, CKO_CERTIFICATE);
    ASSERT_TRUE(handles) << handles.error();
    ASSERT_EQ(handles->size(), 23u);
    // Handle i is expected as 1000 + i, so a batch that is dropped, repeated or reordered shows up
    // as a mismatch.
    for (CK_OBJECT_HANDLE i = 0; i < 23; ++i) EXPECT_EQ((*handles)[i], 1000 + i);
}

// "grow" makes the slot count rise between the call that counts and the call that fills, so two
// slots become three. The binding must ask again and return all three.
TEST_F(FakeModuleTest, SlotListAsksAgainWhenTheCountGrows) {
    FakeModule fake(dir / "fake.so", "slots 2\ngrow");
    auto module = load_token_module(fake.path);
    ASSERT_TRUE(module) << module.error();
    auto slots = list_token_slots(**module);
    ASSERT_TRUE(slots) << slots.error();
    EXPECT_EQ(*slots, (std::vector<CK_SLOT_ID>{10, 11, 12}));
}

// A session is opened while a token is present, and then the fake is switched to answer as if the
// token had gone. Each later call must give an error text, and the module must still be released.
TEST_F(FakeModuleTest, TokenRemovedBetweenCallsGivesTextsNeverACrash) {
    FakeModule fake(dir / "fake.so", "slots 1");
    {
        auto module = load_token_module(fake.path);
        ASSERT_TRUE(module) << module.error();
        auto session = open_token_session(*module, 10);
        ASSERT_TRUE(session) << session.error();
        // From here on the fake reports no slots and fails with the listed values. CloseSession
        // and Finalize fail too, so release is checked even when both of them fail.
        fake.behave(
            "slots 0\nfail Login 0xE0\nfail FindObjectsInit 0x32\nfail GetAttributeValue 0xB3\n"
            "fail SignInit 0xB3\nfail Logout 0xB3\nfail CloseSession 0xB3\nfail Finalize 0x30\n");
        auto slots = list_token_slots(**module);
        ASSERT_TRUE(slots) << slots.error();
        // A missing token gives an empty slot list, not an error.
        EXPECT_TRUE(slots->empty());
        auto login = login_token_user(*session, "1234");
        ASSERT_FALSE(login);
        // rfind(prefix, 0) == 0 is a prefix test, so only the start of the description is
        // compared.
        EXPECT_EQ(
            login.error().rfind("Function::Login: PKCS11 error: The token was not present", 0), 0u)
            << login.error();
        auto found = find_token_objects(*session, CKO_CERTIFICATE);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().rfind(
                      "Function::FindObjectsInit: PKCS11 error: The token was removed", 0),
                  0u)
            << found.error();
        const CK_ATTRIBUTE_TYPE types[] = {CKA_ID};
        auto values = read_object_attributes(*session, 1000, types);
        ASSERT_FALSE(values);
        // The test takes 0xB3, the value the behaviour gave GetAttributeValue, to be
        // CKR_SESSION_HANDLE_INVALID.
        EXPECT_EQ(values.error(),
                  pkcs11_error_text("GetAttributeValue", CKR_SESSION_HANDLE_INVALID));
        std::uint8_t digest[32] = {};
        // An empty certificate is enough here, because SignInit fails first.
        auto signed_ = sign_digest_on_token(digest, std::span<const std::uint8_t>{}, *session, 1);
        ASSERT_FALSE(signed_);
        EXPECT_EQ(signed_.error(),
                  "Erro ao assinar: " + pkcs11_error_text("SignInit", CKR_SESSION_HANDLE_INVALID));
        EXPECT_FALSE(logout_token_user(*session));
    }
    // Checked outside the block, after the session and module have been destroyed.
    EXPECT_FALSE(is_loaded(fake.path));
}

// With no behaviour set, object 1000 has CKA_ID {1, 2} but no CKA_VALUE or CKA_LABEL. The read
// still succeeds, with one entry per type in the order asked, and an empty entry where the module
// has no value.
TEST_F(FakeModuleTest, AttributesTheModuleCannotGiveAreAbsent) {
    FakeModule fake(dir / "fake.so", "");
    auto module = load_token_module(fake.path);
    ASSERT_TRUE(module) << module.error();
    auto session = open_token_session(*module, 10);
    ASSERT_TRUE(session) << session.error();
    const CK_ATTRIBUTE_TYPE types[] = {CKA_VALUE, CKA_ID, CKA_LABEL};
    auto values = read_object_attributes(*session, 1000, types);
    ASSERT_TRUE(values) << values.error();
    ASSERT_EQ(values->size(), 3u);
    EXPECT_FALSE((*values)[0]);
    EXPECT_EQ((*values)[1], (std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE((*values)[2]);
}

// Each path that is not a loadable PKCS#11 library must fail with a text, never a crash or a hang.
// The expected system error numbers are the same on every platform.
TEST_F(FakeModuleTest, LibrariesThatAreNoModuleFailToLoad) {
    fs::create_directory(dir / "folder.so");
    write_text(dir / "empty.so", "");
    write_text(dir / "text.so", "not a library\n");
    // A real library built without C_GetFunctionList, so it loads and the failure is the missing
    // entry point rather than the load.
    fs::copy_file(built_module(NO_FUNCTION_LIST_PATH), dir / "no-list.so");
    struct Case {
        fs::path path;
        std::string text;
    };
    std::vector<Case> cases = {
        {dir / "missing.so",
         "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema 126)."},
        {dir / "folder.so", "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema 5)."},
        {dir / "empty.so", "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema 193)."},
        {dir / "text.so", "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema 193)."},
        {dir / "no-list.so", "A biblioteca PKCS#11 não exporta C_GetFunctionList."},
    };
#ifndef _WIN32
    // Refused at once: loading would wait on the FIFO for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
    cases.push_back(
        {dir / "fifo.so", "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema 193)."});
    // /dev/zero is a device, not a regular file, and is refused with the same number as the other
    // files that are no library.
    cases.push_back(
        {"/dev/zero", "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema 193)."});
#endif
    for (const auto& c : cases) {
        auto module = load_token_module(c.path.string());
        ASSERT_FALSE(module) << c.path;
        EXPECT_EQ(module.error(), c.text);
    }
    // The library that loaded but lacked the entry point must have been released again.
    EXPECT_FALSE(is_loaded((dir / "no-list.so").string()));
}

TEST_F(FakeModuleTest, ModulePathIsUtf8) {
    // The name has accented letters, a euro sign and an emoji, and fake.path passes it as a UTF-8
    // std::string.
    FakeModule fake(dir.path() / fs::path(u8"módulo ç€😀.so"), "");
    auto module = load_token_module(fake.path);
    ASSERT_TRUE(module) << module.error();
}

#ifndef _WIN32
// Through the stand-in's switches, which exist off Windows only.
TEST_F(FakeModuleTest, LoaderFailuresOfThePlatformAreReported) {
    FakeModule fake(dir / "fake.so", "");
    // fail_call makes the named platform call fail with the given error, and calling
    // clear_failures right after each load keeps that failure from reaching later calls.
    // ERROR_BAD_EXE_FORMAT comes out as 193, the same number as the files that are no library.
    platform::testing::fail_call("LoadLibraryExW", ERROR_BAD_EXE_FORMAT);
    auto module = load_token_module(fake.path);
    platform::testing::clear_failures();
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error(),
              "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema 193).");

    platform::testing::fail_call("GetProcAddress", ERROR_PROC_NOT_FOUND);
    // Here the load itself succeeds, so the module has to be released again after the lookup
    // fails, which is_loaded then checks.
    module = load_token_module(fake.path);
    platform::testing::clear_failures();
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error(), "A biblioteca PKCS#11 não exporta C_GetFunctionList.");
    EXPECT_FALSE(is_loaded(fake.path));

    // Without the error-mode switch the load still goes ahead.
    platform::testing::fail_call("SetThreadErrorMode", ERROR_INVALID_PARAMETER);
    module = load_token_module(fake.path);
    platform::testing::clear_failures();
    // A loaded module is required, not just a message, since a failed error-mode switch must not
    // stop the load.
    EXPECT_TRUE(module) << module.error();
}
#endif

}  // namespace
}  // namespace agente
