// The COM layer of the platform: the exception barrier, the SAFEARRAY(BSTR) rules, the registration
// switches and scripts, and the security descriptor of the service.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <functional>
#include <string>
#include <vector>

#include "base/failure_report.h"
#include "bstr_array.h"
#include "class_factory.h"
#include "com_error.h"
#include "com_security.h"
#include "folder_security.h"
#include "platform/com/com_owners.h"
#include "registry_script.h"
#include "service_module.h"
#include "testsupport.h"

using namespace platform;

namespace {

// ---- the barrier -------------------------------------------------------------------------------

TEST(ComMethodTest, NullOutputIsEPointerBeforeTheBodyAndOtherOutputsStayUntouched) {
    // `ran` records whether the body executed; a null output pointer must be rejected before any
    // body runs.
    bool ran = false;
    BSTR text = reinterpret_cast<BSTR>(0x1234);  // must not be read, written or freed
    // The second output is a null LONG*, so E_POINTER is expected although the first output
    // pointer is valid; the cast gives the null a pointer type so the barrier can tell what kind
    // of output it is.
    EXPECT_EQ(E_POINTER, ComMethod([&] { ran = true; return S_OK; }, &text, static_cast<LONG*>(nullptr)));
    EXPECT_FALSE(ran);
    // The check for null outputs comes before any output is cleared, so a valid output beside a
    // null one keeps exactly the value the caller gave it.
    EXPECT_EQ(reinterpret_cast<BSTR>(0x1234), text);
}

// Each case fails only after the body has filled all three outputs, so the test shows both how the
// failure maps to an HRESULT and whether the partial results are undone.
TEST(ComMethodTest, OutputsStartClearedAndAreClearedAgainOnEveryFailure) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        HRESULT expected;
        const char* cause;  // what the program's log is told; nullptr: nothing (the client has the code)
    };
    // The last case throws nothing, so the body's own E_ACCESSDENIED is the failure; its cause is
    // nullptr because a plain failing code is not reported to the log.
    const Case cases[] = {
        {"ComError keeps its code", [] { throw ComError(E_INVALIDARG); }, E_INVALIDARG, nullptr},
        {"std exception is E_FAIL", [] { throw std::runtime_error("x"); }, E_FAIL, "x"},
        {"bad_alloc is E_FAIL", [] { throw std::bad_alloc(); }, E_FAIL, "std::bad_alloc"},
        {"any other throw is E_FAIL", [] { throw 42; }, E_FAIL, "unknown exception"},
        {"a failing result", [] {}, E_ACCESSDENIED, nullptr},
    };
    // Each report is stored as "what: cause", so a case can compare the whole line: the method's
    // description and the cause.
    std::vector<std::string> reported;
    base::SetFailureSink([&reported](const std::string& what, const std::string& cause) {
        reported.push_back(what + ": " + cause);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This is cleared for each case, so a report left from one case cannot satisfy the next
        // case's expectations.
        reported.clear();
        BSTR text = nullptr;
        // Flag and number start at 77, which is neither cleared value, so the checks inside the
        // body prove the barrier reset them before calling it.
        VARIANT_BOOL flag = 77;
        LONG number = 77;
        HRESULT hr = ComMethod(
            [&] {
                // These expectations run inside the body: the outputs must already read as null,
                // VARIANT_FALSE and 0 when the body starts.
                EXPECT_EQ(nullptr, text);
                EXPECT_EQ(VARIANT_FALSE, flag);
                EXPECT_EQ(0, number);
                text = ::SysAllocString(L"half done");  // freed by the barrier, or leaked
                flag = VARIANT_TRUE;
                number = 5;
                // c.fail() runs after every output is set, so each case fails midway with
                // half-written results; for the last case it returns normally and E_ACCESSDENIED
                // comes back.
                c.fail();
                return E_ACCESSDENIED;
            },
            &text, &flag, &number);
        EXPECT_EQ(c.expected, hr);
        // After any failure the BSTR the body allocated must be freed and the pointer set back to
        // null, and the other outputs zeroed, so the client never gets a half-done result.
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(VARIANT_FALSE, flag);
        EXPECT_EQ(0, number);
        // ComError and plain failing results carry their meaning in the HRESULT itself, so nothing
        // is logged for them.
        if (!c.cause) {
            EXPECT_TRUE(reported.empty());
            continue;
        }
        // The method is named by where its body was written.
        ASSERT_EQ(1u, reported.size());
        // The expected line joins the method description, which includes the enclosing test body's
        // signature, with the case's cause; for the runtime_error case it ends in ": x".
        EXPECT_EQ(testsupport::Ansi(L"COM-метод (anonymous namespace)::ComMethodTest_OutputsStartClearedAndAreCleared"
                                    L"AgainOnEveryFailure_Test::TestBody() вернул E_FAIL: ") +
                      c.cause,
                  reported[0]);
    }
    // The sink is process-wide and its lambda captures `reported` by reference, so leaving it
    // installed would let later reports write into a destroyed vector.
    base::SetFailureSink(nullptr);
}

// An object that cannot be made: the client has E_OUTOFMEMORY, the log the cause.
struct Unbuildable {
    // Create always throws, so every CreateInstance call through a factory for this type fails.
    static ComPtr<IUnknown> Create() { throw std::runtime_error("no room"); }
};

TEST(ComMethodTest, ClassFactoryReportsWhyAnObjectWasNotMade) {
    std::vector<std::string> reported;
    base::SetFailureSink([&reported](const std::string& what, const std::string& cause) {
        reported.push_back(what + ": " + cause);
    });
    ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Attach(new ClassFactory<Unbuildable>());
    // `made` starts non-null so the test can see CreateInstance reset the output to null on
    // failure.
    IUnknown* made = reinterpret_cast<IUnknown*>(0x1);
    // The runtime_error thrown by Create reaches the client as E_OUTOFMEMORY, not the E_FAIL that
    // ComMethod gives std exceptions.
    EXPECT_EQ(E_OUTOFMEMORY, factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&made)));
    EXPECT_EQ(nullptr, made);
    // The sink is cleared before the assertions because a failing ASSERT returns from the test and
    // would otherwise leave the sink pointing at `reported`.
    base::SetFailureSink(nullptr);
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ(testsupport::Ansi(L"Объект (anonymous namespace)::Unbuildable не создан: no room"), reported[0]);
}

TEST(ComMethodTest, SuccessCodesAndOutputsPassThrough) {
    LONG number = 0;
    // S_FALSE is a success code, so it is passed through and the output the body wrote is kept;
    // only failing codes clear outputs.
    EXPECT_EQ(S_FALSE, ComMethod([&] { number = 3; return S_FALSE; }, &number));
    EXPECT_EQ(3, number);
    // A null input given to RequireInput ends the call with E_INVALIDARG; no outputs are passed
    // here, so output clearing plays no part.
    EXPECT_EQ(E_INVALIDARG, ComMethod([] { RequireInput(static_cast<OLECHAR*>(nullptr)); return S_OK; }));
}

// ---- SAFEARRAY(BSTR) ---------------------------------------------------------------------------

TEST(BstrArrayTest, RoundTripKeepsOrderEmptyStringsAndCyrillic) {
    // The empty middle string checks that an empty element keeps its place, and the Cyrillic text
    // checks that wide characters survive unchanged.
    const std::vector<std::wstring> items = {L"http://a", L"", L"Сервер"};
    base::UniqueSafeArray array = MakeBstrArray(items);
    ASSERT_TRUE(array);
    LONG lower = -1;
    // SafeArrayGetLBound numbers dimensions from 1, so this reads the lower bound of the only
    // dimension, which must be 0.
    ASSERT_EQ(S_OK, SafeArrayGetLBound(array.get(), 1, &lower));
    EXPECT_EQ(0, lower);
    EXPECT_EQ(items, ReadBstrArray(array.get()));
}

TEST(BstrArrayTest, EmptyListIsAnEmptyArray) {
    // An empty list must still give a non-null array holding zero elements, not a null pointer.
    base::UniqueSafeArray array = MakeBstrArray({});
    ASSERT_TRUE(array);
    EXPECT_TRUE(ReadBstrArray(array.get()).empty());
}

// Runs ReadBstrArray inside the barrier so that whatever it throws can be checked as the HRESULT a
// client would see.
HRESULT ReadResult(SAFEARRAY* array) {
    return ComMethod([&] { ReadBstrArray(array); return S_OK; });
}

TEST(BstrArrayTest, ArraysThatAreNotZeroBasedOneDimensionalBstrListsFailWithEFail) {
    // This is a zero-based vector of two VT_I4 elements: the shape is right and only the element
    // type is wrong.
    base::UniqueSafeArray integers(SafeArrayCreateVector(VT_I4, 0, 2));
    EXPECT_EQ(E_FAIL, ReadResult(integers.get()));

    // SAFEARRAYBOUND is {element count, lower bound}, so this holds two BSTRs indexed 1 and 2.
    SAFEARRAYBOUND oneBased = {2, 1};
    base::UniqueSafeArray shifted(SafeArrayCreate(VT_BSTR, 1, &oneBased));
    EXPECT_EQ(E_FAIL, ReadResult(shifted.get()));

    // A table of strings is no list: it would be read with one index where it needs two.
    SAFEARRAYBOUND table[2] = {{2, 0}, {2, 0}};
    base::UniqueSafeArray twoDimensional(SafeArrayCreate(VT_BSTR, 2, table));
    EXPECT_EQ(E_FAIL, ReadResult(twoDimensional.get()));

    // A null array counts as a bad argument rather than a malformed array, hence E_INVALIDARG
    // instead of E_FAIL.
    EXPECT_EQ(E_INVALIDARG, ReadResult(nullptr));
}

TEST(BstrArrayTest, ElementsEndAtTheirFirstNulAndNullElementsAreEmpty) {
    base::UniqueSafeArray array(SafeArrayCreateVector(VT_BSTR, 0, 2));
    // The BSTR is 5 characters long with a NUL at index 2; only "ab", the part before it, is
    // expected back.
    base::UniqueBstr withNul(SysAllocStringLen(L"ab\0cd", 5));
    LONG index = 0;
    // Only element 0 is set, and SafeArrayPutElement stores its own copy of the BSTR, so element 1
    // stays null and must read as an empty string.
    ASSERT_EQ(S_OK, SafeArrayPutElement(array.get(), &index, withNul.get()));
    const std::vector<std::wstring> expected = {L"ab", L""};
    EXPECT_EQ(expected, ReadBstrArray(array.get()));
}

TEST(BstrArrayTest, ReadingLeavesTheCallersArrayUnlocked) {
    base::UniqueSafeArray array = MakeBstrArray({L"x"});
    ReadBstrArray(array.get());
    // cLocks counts outstanding SafeArrayLock calls; a count left above zero would make the
    // destroy below fail with DISP_E_ARRAYISLOCKED.
    EXPECT_EQ(0u, array.get()->cLocks);
    // release() hands the array over so that the result of destroying it can be checked here, not
    // left to the owner.
    EXPECT_EQ(S_OK, SafeArrayDestroy(array.release()));
}

// ---- command line ------------------------------------------------------------------------------

TEST(CommandLineTest, RegistrationSwitches) {
    using S = ServiceModule::Switch;
    // Each row gives a command line, the registration switch expected from it, and whether the
    // line is the service switch alone.
    const struct {
        const wchar_t* line;
        S expected;
        // onlyService is true only when the service switch, with surrounding spaces ignored, is
        // the whole line; an extra "/x" makes it false.
        bool onlyService;
    } cases[] = {
        {L"", S::kNone, false},
        {L"/RegServer", S::kRegServer, false},
        {L"-regserver", S::kRegServer, false},
        {L"-unregserver", S::kUnregServer, false},
        {L"/UNREGSERVER", S::kUnregServer, false},
        {L"/Service", S::kService, true},
        {L"  -SERVICE  ", S::kService, true},
        {L"/Service /x", S::kService, false},
        {L"/Service /RegServer", S::kRegServer, false},   // RegServer wins wherever it stands
        {L"/UnregServer /RegServer", S::kUnregServer, false},
        {L"/RegServer /UnregServer", S::kRegServer, false},
        {L"/Services", S::kNone, false},
        {L"Service", S::kNone, false},
        {L"-Embedding", S::kNone, false},
        {L"self_update a 1 2 st 3", S::kNone, false},
    };
    for (const auto& c : cases) {
        // Each wchar_t is narrowed to a char one by one, which keeps these all-ASCII lines intact
        // for the trace.
        SCOPED_TRACE(testing::Message() << "line: " << std::string(c.line, c.line + wcslen(c.line)));
        // The rows fix the rules: case does not matter, '/' or '-' must lead, the switch must be a
        // whole word ("/Services" fails), and between RegServer and UnregServer the first one
        // wins.
        EXPECT_EQ(c.expected, ServiceModule::FindRegistrationSwitch(c.line));
        EXPECT_EQ(c.onlyService, ServiceModule::IsOnlyServiceSwitch(c.line));
    }
}

// ---- event log ---------------------------------------------------------------------------------

class StdoutModule : public ServiceModule {
public:
    // The module is built only to call LogEvent; every registration and COM step below is stubbed
    // with E_NOTIMPL or does nothing.
    StdoutModule() : ServiceModule(L"Orvan Tannix Test", GUID_NULL) {}

protected:
    HRESULT UpdateRegistryAppId(bool) override { return E_NOTIMPL; }
    HRESULT UpdateRegistryClasses(bool) override { return E_NOTIMPL; }
    HRESULT InitializeSecurity() override { return E_NOTIMPL; }
    HRESULT RegisterClassObjects() override { return E_NOTIMPL; }
    void RevokeClassObjects() override {}
};

TEST(EventLogTest, OutsideServiceModeEachMessageAlsoGoesToStandardOutputCutTo255Characters) {
    testsupport::TempDir dir;
    const std::wstring path = dir.file(L"stdout.txt");
    HANDLE previous = GetStdHandle(STD_OUTPUT_HANDLE);
    {
        base::UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file);
        // Standard output points at the file before the module is made, and it is restored before
        // the file handle closes at the end of the block.
        SetStdHandle(STD_OUTPUT_HANDLE, file.get());
        StdoutModule module;
        module.LogEvent(L"Service started");
        // A 300-character message checks the cut: only its first 255 characters may be written.
        module.LogEvent(std::wstring(300, L'я'));
        SetStdHandle(STD_OUTPUT_HANDLE, previous);
    }
    const std::string text = testsupport::ReadFileBytes(path);
    std::string cyrillic;
    for (int i = 0; i < 255; ++i) cyrillic += "\xD1\x8F";  // UTF-8 of 'я'
    // Each message is written as UTF-8 followed by CRLF; 255 two-byte characters give 510 bytes
    // before the line end.
    EXPECT_EQ("Service started\r\n" + cyrillic + "\r\n", text);
}

// ---- registry scripts --------------------------------------------------------------------------

class RegistryScriptTest : public ::testing::Test {
protected:
    // Any tree left from an earlier run is removed first, so each test starts from an empty key.
    void SetUp() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
        // root_ holds the open test key, and every script runs relative to it rather than to a
        // real hive root.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 root_.put(), nullptr));
    }
    void TearDown() override {
        root_.reset();
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, kRoot);
    }
    bool KeyExists(const std::wstring& path) {
        base::UniqueHkey key;
        return RegOpenKeyExW(root_.get(), path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    }
    // RRF_RT_REG_SZ makes a value of any other type fail; any failure gives the marker
    // "<missing>", so a comparison fails with readable output.
    std::wstring Value(const std::wstring& path, const wchar_t* name) {
        wchar_t data[512] = {};
        DWORD size = sizeof(data);
        if (RegGetValueW(root_.get(), path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return L"<missing>";
        return data;
    }
    static constexpr const wchar_t* kRoot = L"Software\\OrvanRegistryScriptTest";
    base::UniqueHkey root_;
};

TEST_F(RegistryScriptTest, RegisterWritesReplacedValuesAndUnregisterSparesNoRemoveKeys) {
    // An empty value name is the key's default value; kNoRemove keeps Shared and its unnamed
    // neighbours on unregistration, kForceRemove deletes the whole key before writing it, and "%%"
    // stores a single '%'.
    const RegistryScript script = {
        {L"Shared", RegistryKey::kNoRemove, {}},
        {L"Shared\\%ID%", RegistryKey::kForceRemove, {{L"", L"Name"}, {L"Path", L"%MODULE%"}}},
        {L"Shared\\%ID%\\Sub", RegistryKey::kNone, {{L"", L"100%%"}}},
        {L"Own", RegistryKey::kNone, {{L"", L"x"}}},
    };
    // Replacement names are written without percent signs: %ID% becomes {1} in paths, and %MODULE%
    // keeps its quotes in the stored data.
    const Replacements replacements = {{L"ID", L"{1}"}, {L"MODULE", L"\"C:\\p.exe\""}};
    // Something left under the replaced key by an older version, and a neighbour of the script's keys.
    base::UniqueHkey stale, neighbour;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(root_.get(), L"Shared\\{1}\\Stale", stale.put()));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(root_.get(), L"Shared\\Other", neighbour.put()));
    stale.reset();
    neighbour.reset();

    // The third argument chooses registration (true) or unregistration (false).
    ASSERT_EQ(S_OK, RunRegistryScript(script, replacements, true, root_.get()));
    EXPECT_EQ(L"Name", Value(L"Shared\\{1}", L""));
    EXPECT_EQ(L"\"C:\\p.exe\"", Value(L"Shared\\{1}", L"Path"));
    EXPECT_EQ(L"100%", Value(L"Shared\\{1}\\Sub", L""));
    EXPECT_FALSE(KeyExists(L"Shared\\{1}\\Stale"));  // replaced whole

    ASSERT_EQ(S_OK, RunRegistryScript(script, replacements, false, root_.get()));
    EXPECT_TRUE(KeyExists(L"Shared"));
    EXPECT_TRUE(KeyExists(L"Shared\\Other"));
    // The force-removed key goes together with its Sub child, and Own goes because kNone keys are
    // removed on unregistration.
    EXPECT_FALSE(KeyExists(L"Shared\\{1}"));
    EXPECT_FALSE(KeyExists(L"Own"));
    // Unregistering what is gone already is no failure.
    EXPECT_EQ(S_OK, RunRegistryScript(script, replacements, false, root_.get()));
}

TEST_F(RegistryScriptTest, UnknownReplacementFailsWithoutWriting) {
    // %NOPE% has no entry in the empty replacements, so the script must fail before it creates
    // anything, including a key named "Key".
    const RegistryScript script = {{L"Key%NOPE%", RegistryKey::kNone, {}}};
    EXPECT_TRUE(FAILED(RunRegistryScript(script, {}, true, root_.get())));
    EXPECT_FALSE(KeyExists(L"Key"));
}

// ---- security ----------------------------------------------------------------------------------

TEST(ComSecurityTest, DescriptorAdmitsOnlyLocalSystemAdministratorsAndInteractiveUsers) {
    // sd points into this vector, so it stays valid only while the descriptor lives.
    std::vector<BYTE> descriptor = MakeLocalCallersDescriptor();
    ASSERT_FALSE(descriptor.empty());
    PSECURITY_DESCRIPTOR sd = descriptor.data();
    ASSERT_TRUE(IsValidSecurityDescriptor(sd));

    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(nullptr, dacl);  // a NULL DACL would admit everyone

    PSID owner = nullptr, group = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &group, &defaulted));
    ASSERT_NE(nullptr, owner);
    ASSERT_NE(nullptr, group);

    BYTE sids[3][SECURITY_MAX_SID_SIZE];
    const WELL_KNOWN_SID_TYPE kinds[3] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinInteractiveSid};
    for (int i = 0; i < 3; ++i) {
        DWORD size = SECURITY_MAX_SID_SIZE;
        ASSERT_TRUE(CreateWellKnownSid(kinds[i], nullptr, sids[i], &size));
    }
    // The owner and the group must both be the built-in Administrators group, which is kinds[1].
    EXPECT_TRUE(EqualSid(owner, sids[1]));
    EXPECT_TRUE(EqualSid(group, sids[1]));

    // The ACEs must follow the order of kinds (LocalSystem, Administrators, interactive users),
    // and no other principal may appear.
    ASSERT_EQ(3u, dacl->AceCount);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        // COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL, never COM_RIGHTS_EXECUTE_REMOTE (4).
        EXPECT_EQ(3u, ace->Mask);
        // SidStart is the first DWORD of the SID stored inline after the ACE header and mask, so
        // its address is the SID itself.
        EXPECT_TRUE(EqualSid(&ace->SidStart, sids[i]));
    }
}

TEST(FolderSecurityTest, DescriptorLetsOnlySystemAndAdministratorsWriteAndEveryoneRead) {
    std::vector<BYTE> descriptor = MakeProtectedFolderDescriptor();
    ASSERT_FALSE(descriptor.empty());
    PSECURITY_DESCRIPTOR sd = descriptor.data();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing from the parent folder gets in

    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(nullptr, dacl);
    const struct {
        WELL_KNOWN_SID_TYPE sid;
        ACCESS_MASK mask;
    } expected[] = {{WinLocalSystemSid, FILE_ALL_ACCESS},
                    {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                    {WinWorldSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
    // Index 0 is SYSTEM with full access, 1 is Administrators with full access, 2 is Everyone with
    // read and execute.
    ASSERT_EQ(3u, dacl->AceCount);
    for (DWORD i = 0; i < 3; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(sid);
        ASSERT_TRUE(CreateWellKnownSid(expected[i].sid, nullptr, sid, &size));
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        // Only the two inheritance bits are compared, so each ACE must reach files and subfolders
        // while other header flags are ignored.
        EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
        EXPECT_EQ(expected[i].mask, ace->Mask);
        EXPECT_TRUE(EqualSid(&ace->SidStart, sid));
        // Nobody but SYSTEM and the Administrators may write, delete or change the list.
        if (i == 2) {
            // FILE_GENERIC_READ and FILE_GENERIC_EXECUTE include none of these bits, so this check
            // holds whenever the mask equals the table entry.
            EXPECT_EQ(0u, ace->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD));
        }
    }
}

// The owner of a file or folder as SID text ("" when it cannot be read).
std::wstring OwnerOf(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The owner pointer points into sd, so it can be used only while `held` keeps sd alive.
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return L"";
    base::UniqueLocalMem held(sd);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(owner, &text)) return L"";
    base::UniqueLocalMem heldText(text);
    // The std::wstring is built from text before heldText frees it at the end of the scope.
    return text;
}

// The access list as SDDL text ("" when it cannot be read).
std::wstring AccessListOf(const std::wstring& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return L"";
    base::UniqueLocalMem held(sd);
    LPWSTR text = nullptr;
    // Only the DACL part is converted, giving an SDDL "D:" string that can be compared before and
    // after a call.
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr))
        return L"";
    base::UniqueLocalMem heldText(text);
    return text;
}

std::wstring OwnUser() {
    base::UniqueToken token;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    // The buffer holds TOKEN_USER plus the largest possible SID, which is enough because TokenUser
    // returns a single SID.
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size));
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    base::UniqueLocalMem held(text);
    // If the conversion failed, text is still null, so an empty string is returned instead of
    // building a wstring from null.
    return text ? text : L"";
}

// A directory that is a reparse point does not count, so a symbolic link to a folder is not plain.
bool IsPlainFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Someone else's folder and a link planted where our folders go. Wine enforces no access list and
// keeps no owner a Windows program sets, so what is checked is what the settings leave: who owns
// the folder, what it holds, and that nothing was done through a link.
class PlantedFolderTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The links first: the scratch folder's removal does not go through them.
        for (const std::wstring& link : links_) testsupport::RunUnix("rm -f '" + testsupport::UnixPathOf(link) + "'");
    }
    // A folder with one file that another Unix user owns; Wine shows that as a foreign owner.
    std::wstring PlantForeign(const std::wstring& name) {
        const std::wstring path = dir_.file(name);
        EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        testsupport::WriteFileBytes(path + L"\\planted.msi", "swapped");
        // An exit code of 0 means the ownership change succeeded; without it the folder would not
        // be foreign.
        EXPECT_EQ(0u, testsupport::RunUnix("chown -R 65534:65534 '" + testsupport::UnixPathOf(path) + "'"));
        return path;
    }
    // A symbolic link to a folder of its own, whose access list differs from ours (mode 700);
    // Wine shows the link as a reparse point.
    std::wstring PlantLink(const std::wstring& name) {
        // The target sits beside the link, named after it with "-target" added.
        const std::wstring target = dir_.file(name + L"-target");
        EXPECT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
        testsupport::WriteFileBytes(target + L"\\inside", "x");
        EXPECT_EQ(0u, testsupport::RunUnix("chmod 700 '" + testsupport::UnixPathOf(target) + "'"));
        const std::wstring link = dir_.file(name);
        // The link is recorded before it is made, so TearDown removes it even if ln or a later
        // check fails.
        links_.push_back(link);
        // The Unix path joins the scratch folder's Unix path with the narrowed name, so the link
        // lands where dir_.file(name) points.
        EXPECT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(target) + "' '" +
                                           testsupport::UnixPathOf(dir_.path()) + "/" + testsupport::Ansi(name) + "'"));
        return link;
    }

    testsupport::TempDir dir_;
    std::vector<std::wstring> links_;
};

TEST_F(PlantedFolderTest, OwnFoldersAreKeptAndNewOnesMade) {
    // A folder that did not exist is created as a plain folder owned by the user running the test.
    EXPECT_EQ(S_OK, CreateProtectedFolder(dir_.file(L"new")));
    EXPECT_TRUE(IsPlainFolder(dir_.file(L"new")));
    EXPECT_EQ(OwnUser(), OwnerOf(dir_.file(L"new")));

    ASSERT_TRUE(CreateDirectoryW(dir_.file(L"ours").c_str(), nullptr));
    testsupport::WriteFileBytes(dir_.file(L"ours\\kept"), "x");
    // An existing folder owned by the test's user is kept with its contents, and the call still
    // reports S_OK.
    EXPECT_EQ(S_OK, CreateProtectedFolder(dir_.file(L"ours")));
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, testsupport::FileNames(dir_.file(L"ours")));
    EXPECT_EQ(OwnUser(), OwnerOf(dir_.file(L"ours")));
}

TEST_F(PlantedFolderTest, AForeignFolderIsMovedAsideAndMadeAfresh) {
    const std::wstring temp = PlantForeign(L"Temp");
    // ASSERT stops the test here if chown had no effect, because everything after depends on the
    // folder being foreign.
    ASSERT_NE(OwnUser(), OwnerOf(temp));
    EXPECT_EQ(S_OK, CreateProtectedFolder(temp));
    EXPECT_TRUE(IsPlainFolder(temp));
    EXPECT_EQ(OwnUser(), OwnerOf(temp));
    EXPECT_TRUE(testsupport::ListFolder(temp).empty());
    // The planted folder lies beside it, whole, under a name of its own.
    std::vector<testsupport::FolderEntry> entries = testsupport::ListFolder(dir_.path());
    // Exactly two entries must remain; the checks expect the new Temp first and the moved folder
    // second.
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(L"Temp", entries[0].name);
    // A find result of 0 means the name starts with "Temp.foreign-"; the rest of the name is not
    // checked.
    EXPECT_EQ(0u, entries[1].name.find(L"Temp.foreign-"));
    EXPECT_EQ(std::vector<std::wstring>{L"planted.msi"}, testsupport::FileNames(dir_.file(entries[1].name)));
}

TEST_F(PlantedFolderTest, ALinkIsRefusedAndNothingIsDoneThroughIt) {
    const std::wstring link = PlantLink(L"Orvan");
    const std::wstring target = dir_.file(L"Orvan-target");
    // The target's access list is recorded first so that any change made through the link would
    // show.
    const std::wstring listBefore = AccessListOf(target);
    ASSERT_FALSE(listBefore.empty());
    EXPECT_EQ(HRESULT_FROM_WIN32(kReparsePointRefused), CreateProtectedFolder(link));
    EXPECT_TRUE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(listBefore, AccessListOf(target));
    EXPECT_EQ(std::vector<std::wstring>{L"inside"}, testsupport::FileNames(target));
    // Only the link and its target remain, so nothing was moved aside or created.
    EXPECT_EQ(2u, testsupport::ListFolder(dir_.path()).size());  // the link and its target, nothing moved
}

TEST_F(PlantedFolderTest, AFileOrAMissingParentFails) {
    testsupport::WriteFileBytes(dir_.file(L"file"), "x");
    // A path naming a file gives ERROR_DIRECTORY, and a missing parent gives ERROR_PATH_NOT_FOUND
    // instead of being created.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DIRECTORY), CreateProtectedFolder(dir_.file(L"file")));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), CreateProtectedFolder(dir_.file(L"missing\\below")));
}

}  // namespace
