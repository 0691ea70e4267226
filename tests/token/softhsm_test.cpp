// The session operations on real SoftHSM2 tokens, each test with a token store of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "assinatura/token/pkcs11_error.hpp"
#include "assinatura/token/token_operations.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

// Members are built in declaration order: the temporary folder exists before XDG_CONFIG_HOME
// points into it and before SoftHsm writes its store under dir/"hsm". They are destroyed in
// reverse order.
class SoftHsmTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    SoftHsm hsm{dir / "hsm"};

    // The first slot whose token is initialised, logged in when `pin` is given.
    Result<TokenSession> session_on_first_token(std::optional<std::string> pin = USER_PIN) {
        // The member hides the free helper of the same name, hence the qualified call. Login is
        // tried only when a session was opened. A failed login replaces the result with that
        // login's own error text, which WrongPinGivesTheLoginText compares word for word.
        auto session = testing::token::session_on_first_token();
        if (session && pin)
            if (auto login = login_token_user(*session, *pin); !login) return fail(login.error());
        return session;
    }
};

TEST_F(SoftHsmTest, ListsEverySlotWithATokenInTheModulesOrder) {
    // Two initialised tokens plus the extra uninitialised slot give the three slots checked below.
    hsm.init_token("Primeiro");
    hsm.init_token("Segundo");
    auto module = load_token_module(SOFTHSM_MODULE);
    ASSERT_TRUE(module) << module.error();
    auto slots = list_token_slots(**module);
    ASSERT_TRUE(slots) << slots.error();
    // SoftHSM2 always adds one slot holding a token that is not initialised yet.
    ASSERT_EQ(slots->size(), 3u);
    std::vector<std::string> labels;
    for (auto slot : *slots) {
        auto info = read_token_info(**module, slot);
        ASSERT_TRUE(info) << info.error();
        if (info->flags & CKF_TOKEN_INITIALIZED) {
            // The label is a fixed-width field padded with spaces, not a NUL-terminated string, so
            // it is copied at its full size and trimmed. "Primeiro" plus trailing blanks becomes
            // "Primeiro". An all-blank label makes find_last_not_of return npos, and npos + 1
            // wraps to 0, giving an empty string.
            std::string label(reinterpret_cast<const char*>(info->label), sizeof info->label);
            labels.push_back(label.substr(0, label.find_last_not_of(' ') + 1));
        }
        // A session must open exactly on the initialised slots and fail on the free one.
        auto session = open_token_session(*module, slot);
        EXPECT_EQ(session.has_value(), (info->flags & CKF_TOKEN_INITIALIZED) != 0);
    }
    // Sorting makes the comparison independent of which slot each token landed in.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"Primeiro", "Segundo"}));
}

TEST_F(SoftHsmTest, FindsMoreThanTenCertificates) {
    hsm.init_token("Token");
    // Only this call makes a key. The same DER is written eleven more times as separate
    // certificate objects.
    auto der = hsm.add_key_and_certificate("Token", "rsa:1024", "01");
    write_text(dir / "cert.der", std::string(der.begin(), der.end()));
    for (int i = 2; i <= 12; ++i) {
        char id[3];
        // "%02X" with i from 2 to 12 gives "02" through "0C". id[3] holds two hex digits and the
        // NUL.
        std::snprintf(id, sizeof id, "%02X", i);
        hsm.add_certificate("Token", dir / "cert.der", id);
    }
    auto session = session_on_first_token();
    ASSERT_TRUE(session) << session.error();
    auto handles = find_token_objects(*session, CKO_CERTIFICATE);
    ASSERT_TRUE(handles) << handles.error();
    // Twelve handles must come back, so a search that stopped at ten objects would fail here.
    ASSERT_EQ(handles->size(), 12u);
    std::set<std::uint8_t> ids;
    const CK_ATTRIBUTE_TYPE types[] = {CKA_ID, CKA_VALUE};
    for (auto handle : *handles) {
        auto values = read_object_attributes(*session, handle, types);
        ASSERT_TRUE(values) << values.error();
        // A two-digit hex id becomes a one-byte CKA_ID. Twelve distinct bytes in the set prove
        // that no object was returned twice.
        ASSERT_TRUE((*values)[0] && (*values)[0]->size() == 1);
        ids.insert((*values)[0]->front());
        EXPECT_EQ((*values)[1], der);
    }
    EXPECT_EQ(ids.size(), 12u);
    auto keys = find_token_objects(*session, CKO_PRIVATE_KEY);
    ASSERT_TRUE(keys) << keys.error();
    // Only the first call added a private key, so exactly one is expected.
    EXPECT_EQ(keys->size(), 1u);
}

TEST_F(SoftHsmTest, SensitiveAndUnknownAttributesAreAbsent) {
    hsm.init_token("Token");
    hsm.add_key_and_certificate("Token", "rsa:2048", "A1B2");
    auto session = session_on_first_token();
    ASSERT_TRUE(session) << session.error();
    auto keys = find_token_objects(*session, CKO_PRIVATE_KEY);
    ASSERT_TRUE(keys && keys->size() == 1);
    // Results come back in the order of `types`, so indexes 0 to 4 below follow this list.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_PRIVATE_EXPONENT, CKA_ID, CKA_CERTIFICATE_TYPE,
                                       CKA_MODULUS, CKA_LABEL};
    auto values = read_object_attributes(*session, keys->front(), types);
    ASSERT_TRUE(values) << values.error();
    // The private exponent of an imported key is sensitive, and CKA_CERTIFICATE_TYPE does not
    // apply to a key. Both read as empty optionals rather than failing the whole call.
    EXPECT_FALSE((*values)[0]);
    EXPECT_EQ((*values)[1], (std::vector<std::uint8_t>{0xA1, 0xB2}));
    EXPECT_FALSE((*values)[2]);
    ASSERT_TRUE((*values)[3]);
    // An rsa:2048 modulus is 2048 / 8 = 256 bytes.
    EXPECT_EQ((*values)[3]->size(), 256u);
    // import_key labels each key "key" followed by its id, here "keyA1B2".
    EXPECT_EQ((*values)[4], (std::vector<std::uint8_t>{'k', 'e', 'y', 'A', '1', 'B', '2'}));
}

TEST_F(SoftHsmTest, PrivateKeysNeedTheLogin) {
    hsm.init_token("Token");
    hsm.add_key_and_certificate("Token", "rsa:1024", "01");
    // std::nullopt skips the login, so the session stays public.
    auto session = session_on_first_token(std::nullopt);
    ASSERT_TRUE(session) << session.error();
    auto keys = find_token_objects(*session, CKO_PRIVATE_KEY);
    ASSERT_TRUE(keys);
    // Before login the search succeeds but finds no private key, rather than returning an error.
    EXPECT_TRUE(keys->empty());
    ASSERT_TRUE(login_token_user(*session, USER_PIN));
    keys = find_token_objects(*session, CKO_PRIVATE_KEY);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 1u);
    // After logout the key is hidden again on the same session.
    EXPECT_TRUE(logout_token_user(*session));
    keys = find_token_objects(*session, CKO_PRIVATE_KEY);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
}

TEST_F(SoftHsmTest, WrongPinGivesTheLoginText) {
    hsm.init_token("Token");
    // "9999" differs from USER_PIN, so the fixture's login fails and the session result carries
    // the login error.
    auto session = session_on_first_token("9999");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              "Function::Login: PKCS11 error: The specified PIN is incorrect, i.e., does not match "
              "the PIN stored on the token.  More generally-- when authentication to the token "
              "involves something other than a PIN-- the attempt to authenticate the user has "
              "failed.");
}

TEST_F(SoftHsmTest, NothingStaysLoadedAfterTheRun) {
    hsm.init_token("Token");
    {
        auto session = session_on_first_token();
        ASSERT_TRUE(session) << session.error();
        // While the session lives, the SoftHSM2 library is mapped into the process.
        EXPECT_TRUE(is_loaded(SOFTHSM_MODULE));
    }
    // Once the only session is gone, the library must no longer be mapped.
    EXPECT_FALSE(is_loaded(SOFTHSM_MODULE));
    // A second run in the same process starts from a fresh C_Initialize.
    auto again = session_on_first_token();
    EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace agente
