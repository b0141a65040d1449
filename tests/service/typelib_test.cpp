// The type library that Tannix carries: every interface dual with its methods in the fixed slots
// and DISPIDs, the enumerations and the coclass. Velcor compiles against the same layout, so a
// slot moved here breaks it.
#include <gtest/gtest.h>

#include <windows.h>

#include "base/owners.h"
#include "TannixLib.h"
#include "platform/com/com_owners.h"
#include "testsupport.h"

using platform::ComPtr;

namespace {

struct Slot {
    const wchar_t* name;
    INVOKEKIND kind;
    DISPID id;
};

class TypeLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The resource of the program itself, not the .tlb it was built from.
        ASSERT_EQ(S_OK, LoadTypeLibEx(testsupport::BinaryPath("service/Tannix.exe").c_str(), REGKIND_NONE,
                                      library_.put()));
    }

    // The interface half of a dual interface: vtable slots from 7 on, in order, with DISPIDs.
    void ExpectSlots(REFIID iid, const wchar_t* helpString, const std::vector<Slot>& slots) {
        ComPtr<ITypeInfo> dispatchInfo;
        ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(iid, dispatchInfo.put()));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, dispatchInfo->GetTypeAttr(&attr));
        EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDISPATCHABLE);
        dispatchInfo->ReleaseTypeAttr(attr);

        UniqueDoc doc(dispatchInfo.get(), MEMBERID_NIL);
        EXPECT_STREQ(helpString, doc.help);

        HREFTYPE ref = 0;
        ASSERT_EQ(S_OK, dispatchInfo->GetRefTypeOfImplType(-1, &ref));
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, dispatchInfo->GetRefTypeInfo(ref, info.put()));
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        // The type-library marshaller takes the interface half: it must be OLE Automation.
        EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
        const UINT functions = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
        ASSERT_EQ(slots.size(), functions);
        for (UINT i = 0; i < functions; ++i) {
            FUNCDESC* desc = nullptr;
            ASSERT_EQ(S_OK, info->GetFuncDesc(i, &desc));
            UniqueDoc name(info.get(), desc->memid);
            SCOPED_TRACE(testing::Message() << "slot " << (7 + i));
            EXPECT_STREQ(slots[i].name, name.name);
            EXPECT_EQ(slots[i].kind, desc->invkind);
            EXPECT_EQ(slots[i].id, desc->memid);
            EXPECT_EQ(static_cast<SHORT>((7 + i) * sizeof(void*)), desc->oVft);
            EXPECT_EQ(VT_HRESULT, desc->elemdescFunc.tdesc.vt);
            info->ReleaseFuncDesc(desc);
        }
    }

    struct UniqueDoc {
        UniqueDoc(ITypeInfo* info, MEMBERID id) {
            info->GetDocumentation(id, nameOwner.put(), helpOwner.put(), nullptr, nullptr);
            name = nameOwner.get();
            help = helpOwner.get();
        }
        base::UniqueBstr nameOwner, helpOwner;
        BSTR name = nullptr;
        BSTR help = nullptr;
    };

    platform::ScopedComInit com_;
    ComPtr<ITypeLib> library_;
};

const INVOKEKIND M = INVOKE_FUNC, G = INVOKE_PROPERTYGET, P = INVOKE_PROPERTYPUT;

TEST_F(TypeLibTest, LibraryAndCoclass) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, library_->GetLibAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(LIBID_TannixLib, attr->guid));
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    library_->ReleaseTLibAttr(attr);
    base::UniqueBstr name, help;
    ASSERT_EQ(S_OK, library_->GetDocumentation(-1, name.put(), help.put(), nullptr, nullptr));
    EXPECT_STREQ(L"TannixLib", name.get());
    EXPECT_STREQ(L"Tannix 1.0 Type Library", help.get());

    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(CLSID_VeskClientUpdaterLock, coclass.put()));
    TYPEATTR* typeAttr = nullptr;
    ASSERT_EQ(S_OK, coclass->GetTypeAttr(&typeAttr));
    EXPECT_EQ(TKIND_COCLASS, typeAttr->typekind);
    EXPECT_TRUE(typeAttr->wTypeFlags & TYPEFLAG_FCANCREATE);
    EXPECT_EQ(1, typeAttr->cImplTypes);
    coclass->ReleaseTypeAttr(typeAttr);
    INT implFlags = 0;
    ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(0, &implFlags));
    EXPECT_TRUE(implFlags & IMPLTYPEFLAG_FDEFAULT);
    HREFTYPE ref = 0;
    ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(0, &ref));
    ComPtr<ITypeInfo> itf;
    ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, itf.put()));
    ASSERT_EQ(S_OK, itf->GetTypeAttr(&typeAttr));
    EXPECT_TRUE(IsEqualGUID(IID_IVeskClientUpdaterLock, typeAttr->guid));
    itf->ReleaseTypeAttr(typeAttr);
    UniqueDoc doc(coclass.get(), MEMBERID_NIL);
    EXPECT_STREQ(L"VeskClientUpdaterLock", doc.name);
    EXPECT_STREQ(L"IVeskClientUpdaterLock Class", doc.help);
}

TEST_F(TypeLibTest, InterfacesInSlotOrderWithTheirDispids) {
    ExpectSlots(IID_IVeskClientUpdaterLock, L"IVeskClientUpdaterLock Interface",
                {{L"GetVeskClientUpdater", M, 0x60020000}});
    ExpectSlots(IID_IVeskClientUpdater, L"IVeskClientUpdater Interface",
                {{L"SyncInfoWithServer", M, 0x60020000},
                 {L"IsSyncInProgress", M, 0x60020001},
                 {L"GetInstalledPacketsAndUpdates", M, 0x60020002},
                 {L"GetNewInstalls", M, 0x60020003},
                 {L"DownloadAndInstallPackets", M, 0x60020004},
                 {L"GetDownloadingStatus", M, 0x60020005},
                 {L"IsUpdateForUpdaterExists", M, 0x60020006},
                 {L"DoSelfUpdate", M, 0x60020007},
                 {L"GetConfig", M, 0x60020008},
                 {L"TestUpdateServer", M, 0x60020009},
                 {L"IsPacketInstalled", M, 0x6002000A}});
    ExpectSlots(IID_IVeskUpdatesInfoCursor, L"IVeskUpdatesInfoCursor Interface",
                {{L"GetNextPacketInfo", M, 0x60020000}});
    ExpectSlots(IID_IVeskNewInstallsInfoCursor, L"IVeskNewInstallsInfoCursor Interface",
                {{L"GetNextPacketInfo", M, 0x60020000}});
    const wchar_t* properties[] = {L"UseDefaultServer",  L"CustomServers",        L"SelProxyType",
                                   L"CustomProxyServer", L"CustomProxyPort",      L"AutoUpdateEnabled",
                                   L"AutoUpdatePeriod",  L"NotificationsEnabled", L"AutoInstallEnabled"};
    std::vector<Slot> config;
    for (int i = 0; i < 9; ++i) config.push_back({properties[i], G, 0x60020000 + i});
    for (int i = 0; i < 9; ++i) config.push_back({properties[i], P, 0x60020000 + i});
    config.push_back({L"SaveConfigFile", M, 0x60020012});
    ExpectSlots(IID_IVeskUpdateConfig, L"IVeskUpdateConfig Interface", config);
}

TEST_F(TypeLibTest, Enumerations) {
    const struct {
        const wchar_t* name;
        const wchar_t* help;
        std::vector<std::pair<const wchar_t*, LONG>> members;
    } enums[] = {
        {L"ProxyType", L"Proxy types", {{L"ProxyTypeNone", 1}, {L"ProxyTypeIExplorer", 2}, {L"ProxyTypeCustom", 3}}},
        {L"PeriodType", L"Periods of auto-update", {{L"PeriodTypeDay", 1}, {L"PeriodTypeWeek", 2}, {L"PeriodTypeMonth", 3}}},
    };
    for (const auto& e : enums) {
        SCOPED_TRACE(testing::Message() << "enum " << e.members.size());
        ComPtr<ITypeInfo> info;
        MEMBERID id = 0;
        USHORT found = 1;
        std::wstring name = e.name;
        ASSERT_EQ(S_OK, library_->FindName(&name[0], 0, info.put(), &id, &found));
        ASSERT_EQ(1, found);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        EXPECT_EQ(TKIND_ENUM, attr->typekind);
        EXPECT_FALSE(IsEqualGUID(GUID_NULL, attr->guid));
        ASSERT_EQ(e.members.size(), attr->cVars);
        info->ReleaseTypeAttr(attr);
        UniqueDoc doc(info.get(), MEMBERID_NIL);
        EXPECT_STREQ(e.help, doc.help);
        for (UINT i = 0; i < e.members.size(); ++i) {
            VARDESC* var = nullptr;
            ASSERT_EQ(S_OK, info->GetVarDesc(i, &var));
            UniqueDoc member(info.get(), var->memid);
            EXPECT_STREQ(e.members[i].first, member.name);
            EXPECT_EQ(VT_I4, var->lpvarValue->vt);
            EXPECT_EQ(e.members[i].second, var->lpvarValue->lVal);
            info->ReleaseVarDesc(var);
        }
    }
}

}  // namespace

namespace {

// The other resources of the program: the manifest and the string table.
TEST(TannixResourcesTest, ManifestAsksForAdministratorRightsAndStringsAreThere) {
    HMODULE program = LoadLibraryExW(testsupport::BinaryPath("service/Tannix.exe").c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, program);
    HRSRC manifest = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(nullptr, manifest);
    const char* text = static_cast<const char*>(LockResource(LoadResource(program, manifest)));
    const std::string xml(text, SizeofResource(program, manifest));
    EXPECT_NE(std::string::npos, xml.find("level=\"requireAdministrator\""));
    EXPECT_NE(std::string::npos, xml.find("uiAccess=\"false\""));
    EXPECT_NE(std::string::npos, xml.find("<description>Orvan Update utility service</description>"));

    wchar_t buffer[256] = {};
    ASSERT_GT(LoadStringW(program, 100, buffer, 256), 0);
    EXPECT_STREQ(L"Orvan Tannix", buffer);
    ASSERT_GT(LoadStringW(program, 101, buffer, 256), 0);
    EXPECT_STREQ(L"Программа авто-обновления", buffer);
    FreeLibrary(program);
}

}  // namespace
